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

[[gnu::cold]] bool bind_arg_slow(const Signature& sig, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames,
                                 Borrowed& value) noexcept;

/// Binds the single parameter of `sig` into `value`.  On failure sets the
/// exception, adds the method's traceback entry and returns false.
///
/// The value is borrowed from the argument vector: the caller of a
/// vectorcall keeps every argument alive until the call returns, whatever
/// Python code runs meanwhile, so the hot path takes no reference of its own.
inline bool bind_arg(const Signature& sig, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames,
                     Borrowed& value) noexcept
{
    if (nargs == 1 && kwnames == nullptr) [[likely]] {
        value = Borrowed(args[0]);
        return true;
    }
    return bind_arg_slow(sig, args, nargs, kwnames, value);
}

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

/// Binds the `index` parameter and converts it.  A failed conversion counts
/// as a failure of the binding (traceback entry included).
inline bool bind_int32(const Signature& sig, PyObject* const* args,
                       Py_ssize_t nargs, PyObject* kwnames,
                       int32_t& out) noexcept
{
    Borrowed value;
    if (!bind_arg(sig, args, nargs, kwnames, value)) {
        return false;
    }
    if (!to_int32(value.get(), out)) [[unlikely]] {
        bind_failed(sig);
        return false;
    }
    return true;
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

}  // namespace mirel

#endif  // MIREL_BINDING_HPP
