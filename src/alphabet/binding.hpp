// Argument binding of the methods, the table row each method is made
// from, and the value operations they share beside the integer conversion.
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

#include <cassert>
#include <cstdint>
#include <type_traits>

#include "../common/convert.hpp"
#include "../common/ref.hpp"

namespace mirel {

struct MethodRow;

/// The two ways into one method, both made by its binder: the entry of the
/// type's method table (METH_FASTCALL | METH_KEYWORDS, the instance apart)
/// and the vectorcall entry of its function object (the instance first in
/// the vector).
struct MethodEntry {
    PyCFunctionFastWithKeywords fastcall;
    vectorcallfunc vectorcall;
    const MethodRow* row;  ///< the row the binder was made for
};

/// One public method.  A type's table of these is the single description of
/// its methods: its method table, the function objects bound on the class and
/// the binders' messages and traceback entries are all made from it.
struct MethodRow {
    const char* name;            ///< the attribute, and the name in messages
    const char* qualname;        ///< `__qualname__`; the traceback entry is
                                 ///< the module's name and this
    const char* text_signature;  ///< the parameter list `inspect` shows
    PyObject* const* param;      ///< the interned keyword name, or null
    MethodEntry entry;           ///< made by the binder around the body
};

/// Adds the traceback entry of `row` to the pending exception; returns
/// null.
[[gnu::cold]] PyObject* method_failed(const MethodRow& row) noexcept;

/// Raises the TypeError of a call whose first argument is missing or not an
/// instance of `owner`; returns null.
[[gnu::cold]] PyObject* method_bad_self(const MethodRow& row,
                                        PyTypeObject* owner,
                                        PyObject* const* args,
                                        Py_ssize_t nargs) noexcept;

/// Binds the single parameter of `row` when the call is not the plain one
/// positional argument.  On failure sets the exception, adds the method's
/// traceback entry and returns false.
///
/// The value is borrowed from the argument vector: the caller of a
/// vectorcall keeps every argument alive until the call returns, whatever
/// Python code runs meanwhile, so no reference of our own is needed.
[[gnu::cold]] bool bind_arg_slow(const MethodRow& row, PyObject* const* args,
                                 Py_ssize_t nargs, PyObject* kwnames,
                                 Borrowed& value) noexcept;

/// Checks that a method without parameters got no arguments.  Its failures
/// add no traceback entry.
bool check_no_args(const char* name, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept;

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

inline Ref get_attr(PyObject* o, PyObject* name) noexcept
{
    return Ref::steal(PyObject_GetAttr(o, name));
}

// ---------------------------------------------------------------------------
// Binders.  A body (`_impl`) takes its parameter already bound and answers a
// new reference or null with an exception set.  A binder makes both entries of
// the method around it (see `MethodEntry`) and adds the method's traceback
// entry, once, when the binding or the body fails.  The usual call, an exact
// instance and one positional argument, is tested once and goes straight to
// the body; every other shape is bound out of line.

/// A body whose parameter is any object.
using ObjectImpl = PyObject* (*)(PyObject* self, PyObject* arg) noexcept;
/// A body whose parameter is converted to a 32-bit integer.
using Int32Impl = PyObject* (*)(PyObject* self, int32_t arg) noexcept;
/// A body without parameters.
using NoArgsImpl = PyObject* (*)(PyObject* self) noexcept;

/// Returns `p`, which the C API's contract says is not null (as the value
/// that a successful lookup stores), and tells the compiler so: the binder's
/// test for a failed body then disappears from that path.
inline PyObject* not_null(PyObject* p) noexcept
{
    if (p == nullptr) {
        __builtin_unreachable();
    }
    return p;
}

/// The body's result, with the traceback entry added when it failed.
template <const MethodRow& Row>
inline PyObject* body_result(PyObject* result) noexcept
{
    if (result == nullptr) [[unlikely]] {
        return method_failed(Row);
    }
    return result;
}

// GCC would clone the rarer calls' entry without its unused first
// parameter, and each entry would then shuffle its arguments to reach it;
// clang knows no such attribute.
#if defined(__clang__)
#define MIREL_NO_CLONE
#else
#define MIREL_NO_CLONE gnu::noclone
#endif

/// The vectorcall entry's rarer calls: no instance at all, one of a
/// subclass, or any other shape of arguments.  Out of line, so that the usual
/// call needs no stack frame of its own; never cloned, so that its arguments
/// stay where the entry received them and reaching it is a bare jump.
template <PyTypeObject* Owner, const MethodRow& Row,
          PyCFunctionFastWithKeywords Fastcall>
[[gnu::noinline, MIREL_NO_CLONE]] PyObject* vectorcall_other(
    PyObject* /*callable*/, PyObject* const* args, size_t nargsf,
    PyObject* kwnames) noexcept
{
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (nargs < 1 || !PyType_IsSubtype(Py_TYPE(args[0]), Owner)) {
        return method_bad_self(Row, Owner, args, nargs);
    }
    return Fastcall(args[0], args + 1, nargs - 1, kwnames);
}

/// Binds the single parameter of `row`: the one positional argument as it
/// is, any other shape out of line (see `bind_arg_slow`).
inline bool bind_arg(const MethodRow& row, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames,
                     Borrowed& value) noexcept
{
    if (nargs == 1 && kwnames == nullptr) {
        value = Borrowed(args[0]);
        return true;
    }
    return bind_arg_slow(row, args, nargs, kwnames, value);
}

/// True for the usual call: an exact `Owner` and `extra` arguments more,
/// no keywords.
template <PyTypeObject* Owner>
inline bool plain_call(PyObject* const* args, size_t nargsf, PyObject* kwnames,
                       Py_ssize_t extra) noexcept
{
    return PyVectorcall_NARGS(nargsf) == 1 + extra && kwnames == nullptr &&
           Py_IS_TYPE(args[0], Owner);
}

/// The binder of a method with one parameter: any object for an
/// `ObjectImpl` body, a 32-bit integer for an `Int32Impl` one.  A failed
/// conversion counts as a failure of the binding.
template <PyTypeObject* Owner, const MethodRow& Row, auto Impl>
struct OneArg {
    static constexpr const MethodRow& row = Row;

    static constexpr bool kInt32 = std::is_same_v<decltype(Impl), Int32Impl>;
    static_assert(kInt32 || std::is_same_v<decltype(Impl), ObjectImpl>);

    static PyObject* fastcall(PyObject* self, PyObject* const* args,
                              Py_ssize_t nargs, PyObject* kwnames) noexcept
    {
        assert(!PyErr_Occurred());
        Borrowed value;
        if (!bind_arg(Row, args, nargs, kwnames, value)) {
            return nullptr;
        }
        if constexpr (kInt32) {
            int32_t converted;
            if (!to_int32(value.get(), converted)) {
                return method_failed(Row);
            }
            return body_result<Row>(Impl(self, converted));
        }
        else {
            return body_result<Row>(Impl(self, value.get()));
        }
    }

    static PyObject* vectorcall(PyObject* callable, PyObject* const* args,
                                size_t nargsf, PyObject* kwnames) noexcept
    {
        assert(!PyErr_Occurred());
        if (plain_call<Owner>(args, nargsf, kwnames, 1)) [[likely]] {
            if constexpr (kInt32) {
                // An exact compact int is read here; anything else is
                // converted out of line.
                int32_t converted;
                if (PyLong_CheckExact(args[1]) &&
                    read_compact(args[1], converted)) [[likely]] {
                    return body_result<Row>(Impl(args[0], converted));
                }
            }
            else {
                return body_result<Row>(Impl(args[0], args[1]));
            }
        }
        return vectorcall_other<Owner, Row, fastcall>(callable, args, nargsf,
                                                      kwnames);
    }
};

/// The binder of a method without parameters.  Its argument errors add no
/// traceback entry; the body's failures do.
template <PyTypeObject* Owner, const MethodRow& Row, NoArgsImpl Impl>
struct NoArgs {
    static constexpr const MethodRow& row = Row;

    static PyObject* fastcall(PyObject* self, PyObject* const* /*args*/,
                              Py_ssize_t nargs, PyObject* kwnames) noexcept
    {
        assert(!PyErr_Occurred());
        if ((nargs != 0 || kwnames != nullptr) &&
            !check_no_args(Row.name, nargs, kwnames)) {
            return nullptr;
        }
        return body_result<Row>(Impl(self));
    }

    static PyObject* vectorcall(PyObject* callable, PyObject* const* args,
                                size_t nargsf, PyObject* kwnames) noexcept
    {
        assert(!PyErr_Occurred());
        if (plain_call<Owner>(args, nargsf, kwnames, 0)) [[likely]] {
            return body_result<Row>(Impl(args[0]));
        }
        return vectorcall_other<Owner, Row, fastcall>(callable, args, nargsf,
                                                      kwnames);
    }
};

/// Both entries of binder `B`, for a `MethodRow`.
template <class B>
constexpr MethodEntry entries{B::fastcall, B::vectorcall, &B::row};

}  // namespace mirel

#endif  // MIREL_BINDING_HPP
