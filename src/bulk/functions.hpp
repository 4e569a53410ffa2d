// The bulk functions of mirel._bulk, as METH_FASTCALL | METH_KEYWORDS
// entries of the module's function table, and the counts of the items their
// fast paths answered.
#ifndef MIREL_BULK_FUNCTIONS_HPP
#define MIREL_BULK_FUNCTIONS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace mirel::bulk {

/// encode(alphabet, symbols, /) -> array('i')
PyObject* bulk_encode(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// lookup(alphabet, symbols, /, default=-1) -> array('i')
PyObject* bulk_lookup(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// decode(alphabet, indexes, /, default=None) -> list
PyObject* bulk_decode(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// How many items each fast path has answered since the import, added once
/// per call or run (never per item), so that the tests can tell that each
/// path still serves what it is meant to serve (mirel._bulk._fast_paths).
struct FastPathCounts {
    uint64_t str_peeked = 0;     ///< encode and lookup: read from the table
    uint64_t record_served = 0;  ///< decode: read from the record
    uint64_t buffer_read = 0;    ///< decode: items of a buffer of integers
};

extern FastPathCounts fast_path_counts;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_FUNCTIONS_HPP
