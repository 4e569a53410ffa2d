// The integer conversion to a 32-bit signed index.
#include "convert.hpp"

#include <limits>

#include "args.hpp"
#include "ref.hpp"

namespace mirel {

namespace {

constexpr char kNotInteger[] = "an integer is required";

/// Reads the value of an `int` (or subclass) without calling any method,
/// with the runtime's message for a value out of range.
bool long_to_int32(PyObject* x, int32_t& out) noexcept
{
    static_assert(sizeof(int) == sizeof(int32_t));
    if (read_compact(x, out)) {
        return true;
    }
    const int v = PyLong_AsInt(x);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    out = v;
    return true;
}

/// The integer that the `__int__` of `x` gives, `x` having the slot: an
/// exact int, or an int subclass after its DeprecationWarning; null with an
/// exception set.  The result is held by the caller until its value has
/// been read: the warning may run Python code.
Ref int_of(PyObject* x, PyNumberMethods* nb) noexcept
{
    Ref result = Ref::steal(nb->nb_int(x));
    if (!result) {
        if (!PyErr_Occurred()) {
            PyErr_SetString(PyExc_TypeError, kNotInteger);
        }
        return result;
    }
    if (PyLong_CheckExact(result.get())) {
        return result;
    }
    if (PyLong_Check(result.get())) {
        if (PyErr_WarnFormat(
                PyExc_DeprecationWarning, 1,
                "__int__ returned non-int (type %.200s).  The ability to "
                "return an instance of a strict subclass of int is "
                "deprecated, and may be removed in a future version of "
                "Python.",
                Py_TYPE(result.get())->tp_name) < 0) {
            return Ref();
        }
        return result;
    }
    PyErr_Format(PyExc_TypeError, "__int__ returned non-int (type %.200s)",
                 Py_TYPE(result.get())->tp_name);
    return Ref();
}

/// The integer slot of `x`'s type, or null when it has none.
PyNumberMethods* int_slot(PyObject* x) noexcept
{
    PyNumberMethods* nb = Py_TYPE(x)->tp_as_number;
    return nb != nullptr && nb->nb_int != nullptr ? nb : nullptr;
}

}  // namespace

bool to_int32_slow(PyObject* x, int32_t& out) noexcept
{
    if (PyLong_Check(x)) {
        return long_to_int32(x, out);
    }
    PyNumberMethods* nb = int_slot(x);
    if (nb == nullptr) {
        PyErr_SetString(PyExc_TypeError, kNotInteger);
        return false;
    }
    Ref value = int_of(x, nb);
    return value && long_to_int32(value.get(), out);
}

bool arg_to_int32(const char* func, const char* arg, PyObject* x,
                  int32_t& out) noexcept
{
    Ref value;
    if (PyLong_Check(x)) {
        value = Ref::newref(x);
    }
    else if (PyNumberMethods* nb = int_slot(x)) {
        value = int_of(x, nb);
        if (!value) {
            return false;
        }
    }
    else {
        char what[240];
        PyOS_snprintf(what, sizeof what, "argument '%.200s'", arg);
        bad_argument(func, what, "an integer", x);
        return false;
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) {
        return false;
    }
    if (overflow > 0 || v > std::numeric_limits<int32_t>::max()) {
        PyErr_Format(PyExc_OverflowError,
                     "%.200s() argument '%.200s': signed integer is greater "
                     "than maximum",
                     func, arg);
        return false;
    }
    if (overflow < 0 || v < std::numeric_limits<int32_t>::min()) {
        PyErr_Format(PyExc_OverflowError,
                     "%.200s() argument '%.200s': signed integer is less "
                     "than minimum",
                     func, arg);
        return false;
    }
    out = static_cast<int32_t>(v);
    return true;
}

}  // namespace mirel
