// The function objects bound on the Alphabet class.
//
// Each wraps one entry of the type's method table.  The type carries
// Py_TPFLAGS_METHOD_DESCRIPTOR and a vectorcall entry, so `a.add_symbol(x)`
// is loaded as an unbound method and called with the instance at the front
// of the argument vector: no bound-method object is made per call.
#ifndef MIREL_METHOD_HPP
#define MIREL_METHOD_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel {

/// Readies the function-object type; 0 or -1 with an exception set.
int method_type_ready() noexcept;

/// Makes a function object for `def` (METH_FASTCALL | METH_KEYWORDS), bound
/// to instances of `owner`.  `text_signature` is the parameter list that
/// `inspect.signature` shows, e.g. "(self, index)".  Returns a new reference
/// or null with an exception set.
PyObject* method_new(PyMethodDef* def, const char* text_signature,
                     PyTypeObject* owner, PyObject* name, PyObject* qualname,
                     PyObject* module_name, PyObject* globals) noexcept;

}  // namespace mirel

#endif  // MIREL_METHOD_HPP
