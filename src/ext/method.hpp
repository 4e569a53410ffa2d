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

/// The function-object type, to be readied by the module shell.
PyTypeObject* method_type() noexcept;

/// Raises the TypeError of a call whose first argument is missing or not an
/// instance of the method's class; returns null.
[[gnu::cold]] PyObject* method_bad_self(PyObject* callable,
                                        PyObject* const* args,
                                        Py_ssize_t nargs) noexcept;

/// The vectorcall entry of a function object whose body is `Body`, a method
/// of `Owner`: the instance comes first in the vector, and anything that is
/// not an `Owner` is refused before the body runs.  One instantiation per
/// method, so the body is a direct call.
template <PyTypeObject* Owner, PyCFunctionFastWithKeywords Body>
PyObject* method_entry(PyObject* callable, PyObject* const* args,
                       size_t nargsf, PyObject* kwnames) noexcept;

/// The rarer calls: no instance at all, or one of a subclass.  Kept out of
/// line so that the usual call needs no stack frame of its own.
template <PyTypeObject* Owner, PyCFunctionFastWithKeywords Body>
[[gnu::noinline]] PyObject* method_entry_other(PyObject* callable,
                                               PyObject* const* args,
                                               size_t nargsf,
                                               PyObject* kwnames) noexcept
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || !PyType_IsSubtype(Py_TYPE(args[0]), Owner)) {
        return method_bad_self(callable, args, nargs);
    }
    return Body(args[0], args + 1, nargs - 1, kwnames);
}

template <PyTypeObject* Owner, PyCFunctionFastWithKeywords Body>
PyObject* method_entry(PyObject* callable, PyObject* const* args,
                       size_t nargsf, PyObject* kwnames) noexcept
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || !Py_IS_TYPE(args[0], Owner)) [[unlikely]] {
        return method_entry_other<Owner, Body>(callable, args, nargsf,
                                               kwnames);
    }
    return Body(args[0], args + 1, nargs - 1, kwnames);
}

/// Makes a function object for `def` (METH_FASTCALL | METH_KEYWORDS), bound
/// to instances of `owner` and entered through `entry` (a `method_entry`).
/// `text_signature` is the parameter list that `inspect.signature` shows,
/// e.g. "(self, index)".  Returns a new reference or null with an exception
/// set.
PyObject* method_new(PyMethodDef* def, vectorcallfunc entry,
                     const char* text_signature, PyTypeObject* owner,
                     PyObject* name, PyObject* qualname, PyObject* module_name,
                     PyObject* globals) noexcept;

}  // namespace mirel

#endif  // MIREL_METHOD_HPP
