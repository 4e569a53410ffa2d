// The function objects bound on the Alphabet class.
//
// Each wraps one method of the type's table of methods.  The type carries
// Py_TPFLAGS_METHOD_DESCRIPTOR and a vectorcall entry, so `a.add_symbol(x)`
// is loaded as an unbound method and called with the instance at the front
// of the argument vector: no bound-method object is made per call.
#ifndef MIREL_METHOD_HPP
#define MIREL_METHOD_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel {

/// The function-object type, to be readied by the module shell.
PyTypeObject* method_type() noexcept;

/// Makes a function object bound to instances of `owner` and entered
/// through `entry` (a binder's vectorcall entry, see binding.hpp).
/// `text_signature` is the parameter list that `inspect.signature` shows,
/// e.g. "(self, index)".  Returns a new reference or null with an exception
/// set.
PyObject* method_new(vectorcallfunc entry, const char* text_signature,
                     PyTypeObject* owner, PyObject* name, PyObject* qualname,
                     PyObject* module_name, PyObject* globals) noexcept;

}  // namespace mirel

#endif  // MIREL_METHOD_HPP
