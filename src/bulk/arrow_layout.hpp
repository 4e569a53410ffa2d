// Reading an Arrow array's validity bitmap and its fixed-width integers
// (a dictionary's indices, decode's indexes), checked against what the
// array says of itself.
#ifndef MIREL_BULK_ARROW_LAYOUT_HPP
#define MIREL_BULK_ARROW_LAYOUT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "arrow_abi.hpp"

namespace mirel::bulk::arrow {

/// Fails with ValueError: the producer gave an array that breaks its own
/// layout.
[[gnu::cold]] bool malformed(const char* what) noexcept;

/// Whether bit `i` of `bits` is set; no bitmap means every bit is.
inline bool bit_set(const uint8_t* bits, int64_t i) noexcept
{
    return bits == nullptr || ((bits[i >> 3] >> (i & 7)) & 1) != 0;
}

/// An integer type by its format: width in bytes and signedness.
struct IntType {
    uint8_t width = 0;
    bool is_signed = false;
};

/// The integer type of `format` ("c", "C", "s", ... "L"); false for any
/// other format.
bool int_type(const char* format, IntType& out) noexcept;

/// The common checks of an array's head: a length and an offset that are
/// not negative, and the count of buffers that `n_buffers` must be (at
/// least, with `at_least`).  False with ValueError.
bool check_head(const ArrowArray& a, int64_t n_buffers,
                bool at_least = false) noexcept;

/// The validity bitmap of `a`, or null when it has no nulls.
inline const uint8_t* validity_of(const ArrowArray& a) noexcept
{
    return a.null_count == 0 ? nullptr
                             : static_cast<const uint8_t*>(a.buffers[0]);
}

/// The integers of one array of an integer type.
struct Ints {
    IntType type;
    const char* data = nullptr;
    const uint8_t* validity = nullptr;
    int64_t offset = 0;
    int64_t length = 0;

    /// False with ValueError when `a` is not an array of `type`.
    bool take(const ArrowArray& a, IntType t) noexcept;

    bool is_null(int64_t i) const noexcept
    {
        return !bit_set(validity, offset + i);
    }

    /// Item `i`, with `big` set (and the result 0) for a uint64 beyond the
    /// int64 range.
    int64_t at(int64_t i, bool& big) const noexcept
    {
        const char* p = data + (offset + i) * type.width;
        switch (type.width) {
            case 1:
                return type.is_signed ? int64_t{read<int8_t>(p)}
                                      : int64_t{read<uint8_t>(p)};
            case 2:
                return type.is_signed ? int64_t{read<int16_t>(p)}
                                      : int64_t{read<uint16_t>(p)};
            case 4:
                return type.is_signed ? int64_t{read<int32_t>(p)}
                                      : int64_t{read<uint32_t>(p)};
            default: {
                if (type.is_signed) {
                    return read<int64_t>(p);
                }
                const auto u = read<uint64_t>(p);
                big = u > static_cast<uint64_t>(INT64_MAX);
                return big ? 0 : static_cast<int64_t>(u);
            }
        }
    }

    /// Item `i` as an unsigned value (for a uint64 beyond the int64 range).
    uint64_t at_unsigned(int64_t i) const noexcept
    {
        return read<uint64_t>(data + (offset + i) * type.width);
    }

private:
    template <class T>
    static T read(const char* p) noexcept
    {
        T t;
        std::memcpy(&t, p, sizeof t);
        return t;
    }
};

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_ARROW_LAYOUT_HPP
