// The keyed hash of the per-call value table, and the equality of a value's
// bytes with a key's.
//
// Short values dominate token columns, and the runtime's siphash spends more
// on a six-byte token than the rest of a hit does.  This hash reads a value
// of up to 16 bytes with two (overlapping) loads and mixes them with two
// 64x64->128 multiplies, folded.  It stays keyed: its three keys come from
// the runtime's own seeded hash of fixed bytes, so they change with the
// process's hash secret (and repeat under a fixed PYTHONHASHSEED), and a
// column crafted to collide cannot be built without knowing them.
#ifndef MIREL_BULK_VALUE_HASH_HPP
#define MIREL_BULK_VALUE_HASH_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirel::bulk::arrow {

/// The keys of one call's hash.
struct HashKeys {
    uint64_t k0 = 0;
    uint64_t k1 = 0;
    uint64_t k2 = 0;

    /// Keys drawn from the runtime's seeded bytes hash.
    static HashKeys from_runtime() noexcept;
};

namespace detail {

inline uint64_t load64(const char* p) noexcept
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline uint64_t load32(const char* p) noexcept
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

/// The folded 128-bit product: every input bit reaches the middle bits.
inline uint64_t fold(uint64_t a, uint64_t b) noexcept
{
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
}

}  // namespace detail

/// The hash of the `n` bytes at `p` under `keys`.
inline uint64_t hash_value(const HashKeys& keys, const char* p,
                           size_t n) noexcept
{
    using detail::fold;
    using detail::load32;
    using detail::load64;
    uint64_t a;
    uint64_t b;
    uint64_t seed = keys.k0;
    if (n <= 16) [[likely]] {
        if (n >= 8) {
            a = load64(p);
            b = load64(p + n - 8);
        }
        else if (n >= 4) {
            a = load32(p);
            b = load32(p + n - 4);
        }
        else if (n > 0) {
            const auto* u = reinterpret_cast<const unsigned char*>(p);
            a = (uint64_t{u[0]} << 16) | (uint64_t{u[n >> 1]} << 8) | u[n - 1];
            b = 0;
        }
        else {
            a = 0;
            b = 0;
        }
    }
    else {
        size_t i = 0;
        for (; n - i > 16; i += 16) {
            seed = fold(load64(p + i) ^ keys.k1, load64(p + i + 8) ^ seed);
        }
        a = load64(p + n - 16);
        b = load64(p + n - 8);
    }
    // The length enters apart from the bytes: "a" and "a\0" differ.
    const uint64_t h = fold(a ^ keys.k1, b ^ seed);
    return fold(h ^ keys.k2, keys.k1 ^ n);
}

inline HashKeys HashKeys::from_runtime() noexcept
{
    // Three different inputs to the runtime's hash: three keys, each
    // depending on the whole of the process's secret.
    static constexpr char kSalt[] = "mirel: the keys of a value table.";
    const PyHash_FuncDef* f = PyHash_GetFuncDef();
    HashKeys k;
    k.k0 = static_cast<uint64_t>(f->hash(kSalt, 11));
    k.k1 = static_cast<uint64_t>(f->hash(kSalt + 11, 11));
    k.k2 = static_cast<uint64_t>(f->hash(kSalt + 22, 11));
    return k;
}

/// Whether the `n` bytes at `p` and at `q` are equal.
inline bool same_bytes(const char* p, const char* q, size_t n) noexcept
{
    using detail::load32;
    using detail::load64;
    if (n >= 8 && n <= 16) {
        return ((load64(p) ^ load64(q)) |
                (load64(p + n - 8) ^ load64(q + n - 8))) == 0;
    }
    if (n >= 4 && n < 8) {
        return ((load32(p) ^ load32(q)) |
                (load32(p + n - 4) ^ load32(q + n - 4))) == 0;
    }
    return std::memcmp(p, q, n) == 0;
}

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_VALUE_HASH_HPP
