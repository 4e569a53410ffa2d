// The bulk functions of mirel._bulk, as METH_FASTCALL | METH_KEYWORDS
// entries of the module's function table.
#ifndef MIREL_BULK_FUNCTIONS_HPP
#define MIREL_BULK_FUNCTIONS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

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

}  // namespace mirel::bulk

#endif  // MIREL_BULK_FUNCTIONS_HPP
