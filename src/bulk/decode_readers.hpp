// decode's readers: the indexes of a list or tuple and the integers of a
// buffer read in place, and the buffer held while decode reads it, let go
// at every check point.
#ifndef MIREL_BULK_DECODE_READERS_HPP
#define MIREL_BULK_DECODE_READERS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "bulk.hpp"

namespace mirel::bulk {

/// How decode's loop goes on after a check point.
enum class Resume : uint8_t {
    go,        ///< on, with what it reads read afresh
    failed,    ///< stops: the exception is set, with its note
    reshaped,  ///< a buffer holds other items now: the caller goes on
};

/// Reads the indexes of a list or tuple that are compact ints.  Valid while
/// no Python code runs: the sequence is read afresh for every run.
struct ObjectReader {
    PyObject* const* items;

    bool read(Py_ssize_t k, int64_t& v) const noexcept
    {
        return read_compact(items[k], v);
    }
    /// The int objects of a long stream are as scattered as its symbols.
    void fetch(Py_ssize_t k) const noexcept { __builtin_prefetch(items[k]); }
};

/// Reads the native integers of a buffer: every item is an index.  With
/// `Truth`, a byte is a bool, read as the buffer's own iteration reads it:
/// 1 for any byte but 0.
template <class T, bool Truth = false>
struct ValueReader {
    const char* base;
    Py_ssize_t step;

    /// Item `k` as iterating the buffer gives it.
    T at(Py_ssize_t k) const noexcept
    {
        T t;
        std::memcpy(&t, base + k * step, sizeof t);
        if constexpr (Truth) {
            return static_cast<T>(t != 0);
        }
        return t;
    }

    bool read(Py_ssize_t k, int64_t& v) const noexcept
    {
        const T t = at(k);
        if constexpr (std::is_same_v<T, uint64_t>) {
            if (t >
                static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return false;
            }
        }
        // An int8 buffer holds small numbers, not characters.
        v = static_cast<int64_t>(t);  // NOLINT(bugprone-signed-char-misuse)
        return true;
    }
    /// A buffer is read in order: the processor fetches it ahead by itself.
    void fetch(Py_ssize_t /*k*/) const noexcept {}
};

class IntBuffer {
public:
    IntBuffer() noexcept = default;
    IntBuffer(const IntBuffer&) = delete;
    IntBuffer& operator=(const IntBuffer&) = delete;
    IntBuffer(IntBuffer&&) = delete;
    IntBuffer& operator=(IntBuffer&&) = delete;
    ~IntBuffer() { release(); }

    /// True when `obj` is a one-dimensional buffer of native integers that
    /// iterating it reads item by item, now held; false (no exception) when
    /// it is something else to iterate.
    bool take(PyObject* obj) noexcept;

    /// Lets go of the buffer, so that Python code may resize its exporter
    /// as it may while the per-item loop iterates it.
    void release() noexcept
    {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }

    /// Takes the buffer of `obj` (the one `take` took) again after
    /// `release()`: true when it holds integers of the kind it held, now
    /// held afresh (its place, stride and size may have changed); false
    /// otherwise, and then held only when it holds integers of another
    /// kind (a NumPy array whose dtype was set in place).
    bool take_again(PyObject* obj) noexcept;

    /// At the check point before item `k`: lets go of the buffer of `obj`
    /// while the Python code runs there, and takes it again after, as
    /// decode's loop goes on from there: Resume::go when it holds integers
    /// of the kind it held (its place and size read afresh), Resume::failed
    /// when the check raised, Resume::reshaped otherwise.
    Resume pass_check_point(PyObject* obj, Py_ssize_t k) noexcept;

    bool held() const noexcept { return held_; }
    Py_ssize_t size() const noexcept { return view_.shape[0]; }

    /// A reader of the items as now held, of the type `visit` gave.
    template <class Reader>
    Reader reader_again() const noexcept
    {
        return {static_cast<const char*>(view_.buf), step()};
    }

    /// Calls `f(reader)` with a ValueReader of the items' type.
    template <class F>
    auto visit(const F& f) const noexcept
    {
        switch (kind_) {
            case 'b':
                return f(reader<int8_t>());
            case 'B':
                return f(reader<uint8_t>());
            case 'h':
                return f(reader<int16_t>());
            case 'H':
                return f(reader<uint16_t>());
            case 'i':
                return f(reader<int32_t>());
            case 'I':
                return f(reader<uint32_t>());
            case 'q':
                return f(reader<int64_t>());
            case '?':
                return f(reader<uint8_t, true>());
            default:
                return f(reader<uint64_t>());
        }
    }

    bool take_view(PyObject* obj) noexcept;

    Py_ssize_t step() const noexcept
    {
        return view_.strides == nullptr ? view_.itemsize : view_.strides[0];
    }

    /// Accepts a single integer code in native byte order; sets `kind_` to
    /// the code of the fixed-width type that has the item's size.
    bool integer_format() noexcept;

    template <class T, bool Truth = false>
    ValueReader<T, Truth> reader() const noexcept
    {
        return reader_again<ValueReader<T, Truth>>();
    }

    Py_buffer view_{};
    bool held_ = false;
    char kind_ = 'B';
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_DECODE_READERS_HPP
