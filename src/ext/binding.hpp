// Argument binding of the methods and the value conversions they share.
//
// Every method is entered through the vectorcall convention with keywords:
// an argument vector, the positional count and an optional tuple of keyword
// names.  The binder turns that into the one parameter value before the body
// runs, so bodies never see the vector (as Argument Clinic separates parsing
// from the `_impl` function).
#ifndef MIREL_BINDING_HPP
#define MIREL_BINDING_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "ref.hpp"

namespace mirel {

/// How one method takes its arguments.
struct Signature {
    const char* name;        ///< the bare name used in messages
    PyObject* const* param;  ///< the interned keyword name, or null if none
    const char* full_name;   ///< the dotted name of its traceback entry
};

/// Adds the traceback entry of a failed binding.
[[gnu::cold]] void bind_failed(const Signature& sig) noexcept;

/// Binds the single parameter of `sig` when the call is not the plain one
/// positional argument.  On failure sets the exception, adds the method's
/// traceback entry and returns false.
///
/// The value is borrowed from the argument vector: the caller of a
/// vectorcall keeps every argument alive until the call returns, whatever
/// Python code runs meanwhile, so no reference of our own is needed.
[[gnu::cold]] bool bind_arg_slow(const Signature& sig, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames,
                                 Borrowed& value) noexcept;

/// Checks that a method without parameters got no arguments.  Its failures
/// add no traceback entry.
bool check_no_args(const char* name, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

[[gnu::cold]] bool to_int32_slow(PyObject* x, int32_t& out) noexcept;

/// Converts `x` to a 32-bit signed integer.  An `int` (or subclass) is read
/// directly, without calling any of its methods; anything else goes through
/// its `__int__`.  Never wraps: out-of-range values raise OverflowError.
inline bool to_int32(PyObject* x, int32_t& out) noexcept
{
    if (PyLong_Check(x) &&
        PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x)))
        [[likely]] {
        // A compact int has at most one 30-bit digit: it always fits.
        out = static_cast<int32_t>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(x)));
        return true;
    }
    return to_int32_slow(x, out);
}

/// Truth of `x`: 1, 0, or -1 with an exception set.  True, False and None
/// are told by identity, without a call.
inline int truth(PyObject* x) noexcept
{
    if (x == Py_True) {
        return 1;
    }
    if (x == Py_False || x == Py_None) {
        return 0;
    }
    return PyObject_IsTrue(x);
}

/// A new reference to True or False.
inline PyObject* bool_result(int flag) noexcept
{
    return Py_NewRef(flag ? Py_True : Py_False);
}

/// Unpacks exactly `n` values of `x` into `out[0..n)`.  An exact tuple or
/// list is read by position; anything else is iterated, asking for at most
/// n + 1 items.  On failure every value received is released.
bool unpack(PyObject* x, Ref* out, Py_ssize_t n) noexcept;

/// Accepts `v` when it is None or exactly of type `t` (a subclass is
/// refused); otherwise raises "Expected <tname>, got <type>".
bool check_exact_type(PyObject* v, PyTypeObject* t,
                      const char* tname) noexcept;

/// Raises `cls` called without arguments, so the exception has no message.
[[gnu::cold]] void raise_builtin(PyObject* cls) noexcept;

/// Ordinary attribute lookup of an interned name.
inline Ref get_attr(PyObject* o, PyObject* name) noexcept
{
    return Ref::steal(PyObject_GetAttr(o, name));
}

// ---------------------------------------------------------------------------
// Method entries.  A body (`_impl`) takes its parameter already bound, as
// Argument Clinic separates parsing from the implementation; these
// templates make the METH_FASTCALL | METH_KEYWORDS entry around it.  The
// usual call, one positional argument and no keywords, goes straight to the
// body; every other shape is bound out of line.

/// A body whose parameter is any object.
using ObjectImpl = PyObject* (*)(PyObject* self, PyObject* arg) noexcept;
/// A body whose parameter is converted to a 32-bit integer.
using Int32Impl = PyObject* (*)(PyObject* self, int32_t arg) noexcept;

template <const Signature& Sig, ObjectImpl Impl>
[[gnu::noinline]] PyObject* bind_object_slow(PyObject* self,
                                             PyObject* const* args,
                                             Py_ssize_t nargs,
                                             PyObject* kwnames) noexcept
{
    Borrowed value;
    if (!bind_arg_slow(Sig, args, nargs, kwnames, value)) {
        return nullptr;
    }
    return Impl(self, value.get());
}

template <const Signature& Sig, ObjectImpl Impl>
PyObject* bind_object(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept
{
    if (nargs == 1 && kwnames == nullptr) [[likely]] {
        return Impl(self, args[0]);
    }
    return bind_object_slow<Sig, Impl>(self, args, nargs, kwnames);
}

template <const Signature& Sig, Int32Impl Impl>
[[gnu::noinline]] PyObject* bind_int32_slow(PyObject* self,
                                            PyObject* const* args,
                                            Py_ssize_t nargs,
                                            PyObject* kwnames) noexcept
{
    Borrowed value;
    if (nargs == 1 && kwnames == nullptr) {
        value = Borrowed(args[0]);
    }
    else if (!bind_arg_slow(Sig, args, nargs, kwnames, value)) {
        return nullptr;
    }
    int32_t converted;
    if (!to_int32_slow(value.get(), converted)) {
        // A failed conversion counts as a failure of the binding.
        bind_failed(Sig);
        return nullptr;
    }
    return Impl(self, converted);
}

template <const Signature& Sig, Int32Impl Impl>
PyObject* bind_int32(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept
{
    if (nargs == 1 && kwnames == nullptr) [[likely]] {
        PyObject* x = args[0];
        if (PyLong_CheckExact(x) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(x))) {
            return Impl(self,
                        static_cast<int32_t>(PyUnstable_Long_CompactValue(
                            reinterpret_cast<PyLongObject*>(x))));
        }
    }
    return bind_int32_slow<Sig, Impl>(self, args, nargs, kwnames);
}

/// The entry of a method without parameters; `Impl` is called as
/// `Impl(self)`.  Its argument errors add no traceback entry.
template <const char* Name, PyObject* (*Impl)(PyObject*) noexcept>
PyObject* bind_none(PyObject* self, PyObject* const* /*args*/,
                    Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    if ((nargs != 0 || kwnames != nullptr) &&
        !check_no_args(Name, nargs, kwnames)) [[unlikely]] {
        return nullptr;
    }
    return Impl(self);
}

}  // namespace mirel

#endif  // MIREL_BINDING_HPP
