// The bulk functions' integer conversions: the common conversion of
// common/convert.hpp, and get_symbol's answer for an index that the decode
// loop does not serve itself.
//
// get_symbol's conversion and its reading of the record are the core's own
// code (common/), run here directly: no method call, no object of the core
// module made for it, and a failure carries the traceback entry of decode,
// the function that failed.
#ifndef MIREL_BULK_CONVERT_HPP
#define MIREL_BULK_CONVERT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/convert.hpp"

namespace mirel::bulk {

/// get_symbol's answer on `alphabet` (whose class's own get_symbol is the
/// one in use) for `index`, an int that the record cannot serve: a new
/// reference, or null with the exception set.
PyObject* get_symbol_call(PyObject* alphabet, PyObject* index) noexcept;

/// The same for an `index` that is not an `int`, which is converted first
/// (its __int__ may run Python code); on success `*converted` is the index
/// that the conversion gave.
PyObject* get_symbol_converting(PyObject* alphabet, PyObject* index,
                                int32_t* converted) noexcept;

/// Adds decode's, lookup's or encode's traceback entry (`name` is the bare
/// function name) to the pending exception; returns null.
[[gnu::cold]] PyObject* bulk_failed(const char* name) noexcept;

/// Reads an exact int of at most one 30-bit digit without calling anything;
/// false (no exception) for anything else.  Such a value always fits 32 bits.
template <class Int>
inline bool read_compact(PyObject* x, Int& out) noexcept
{
    int32_t v;
    if (!PyLong_CheckExact(x) || !mirel::read_compact(x, v)) {
        return false;
    }
    out = static_cast<Int>(v);
    return true;
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_CONVERT_HPP
