// Integer conversion of the answers and indexes that the bulk functions
// handle, done by the core's own get_symbol so that every rule and message
// is the core's.
//
// An `int` (or subclass) is read directly, as the core reads it, without
// calling any of its methods.  Anything else is handed to the class's own
// get_symbol wrapped in a probe: an object whose `__int__` calls the
// wrapped object's `__int__` once and remembers the result.  The core's
// conversion then runs unchanged (the same single call, the same checks of
// the result, the same warnings and errors), and the probe tells which
// index it gave.
#ifndef MIREL_BULK_CONVERT_HPP
#define MIREL_BULK_CONVERT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace mirel::bulk {

/// Readies the probe type; 0 or -1 with an exception set.
int probe_type_ready() noexcept;

/// Calls the class's own get_symbol on `alphabet` with `index`: its answer
/// (a new reference), or null with the exception set.
PyObject* get_symbol_call(PyObject* alphabet, PyObject* index) noexcept;

/// The same for an `index` that is not an `int`; on success `*converted`
/// is the index that the conversion gave.
PyObject* get_symbol_converting(PyObject* alphabet, PyObject* index,
                                int32_t* converted) noexcept;

[[gnu::cold]] bool to_int32_slow(PyObject* x, int32_t& out) noexcept;

/// Reads an exact int of at most one 30-bit digit without calling anything;
/// false (no exception) for anything else.  Such a value always fits 32 bits.
template <class Int>
inline bool read_compact(PyObject* x, Int& out) noexcept
{
    if (!PyLong_CheckExact(x) ||
        !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x))) {
        return false;
    }
    out = static_cast<Int>(
        PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(x)));
    return true;
}

/// Converts `x` to a 32-bit signed integer as the core converts a stored
/// index; false with an exception set.
inline bool to_int32(PyObject* x, int32_t& out) noexcept
{
    if (read_compact(x, out)) [[likely]] {
        return true;
    }
    return to_int32_slow(x, out);
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_CONVERT_HPP
