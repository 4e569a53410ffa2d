// The function objects bound on the Alphabet class, one for each row of its
// method table (see method.cpp for how they are called).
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
