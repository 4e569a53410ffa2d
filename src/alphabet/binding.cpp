// Argument binding of the methods and the value conversions they share.
#include "binding.hpp"

#include <cstdio>

#include "../common/args.hpp"
#include "module.hpp"

namespace mirel {

namespace {

/// Whether keyword name `key` names the parameter `param`: 1 yes, 0 no, -1
/// on error (the comparison of a str subclass raised, or `key` is no str).
int names_param(const MethodRow& row, PyObject* key, PyObject* param) noexcept
{
    if (key == param) {
        return 1;
    }
    if (PyUnicode_CheckExact(key)) [[likely]] {
        return str_equal(key, param) ? 1 : 0;
    }
    if (PyUnicode_Check(key)) {
        return PyObject_RichCompareBool(param, key, Py_EQ);
    }
    keywords_not_strings(row.name);
    return -1;
}

[[gnu::cold]] void need_more_error(Py_ssize_t got) noexcept
{
    PyErr_Format(PyExc_ValueError, "need more than %zd value%.1s to unpack",
                 got, got == 1 ? "" : "s");
}

[[gnu::cold]] void too_many_error(Py_ssize_t expected) noexcept
{
    PyErr_Format(PyExc_ValueError, "too many values to unpack (expected %zd)",
                 expected);
}

}  // namespace

PyObject* method_failed(const MethodRow& row) noexcept
{
    char entry[200];
    std::snprintf(entry, sizeof entry, "%s.%s", kModuleName, row.qualname);
    add_traceback(entry);
    return nullptr;
}

PyObject* method_bad_self(const MethodRow& row, PyTypeObject* owner,
                          PyObject* const* args, Py_ssize_t nargs) noexcept
{
    if (nargs < 1) {
        PyErr_Format(PyExc_TypeError, "unbound method %s() needs an argument",
                     row.qualname);
    }
    else {
        PyErr_Format(PyExc_TypeError,
                     "descriptor '%s' for '%.100s' objects doesn't apply to a "
                     "'%.100s' object",
                     row.name, owner->tp_name, Py_TYPE(args[0])->tp_name);
    }
    return nullptr;
}

bool bind_arg_slow(const MethodRow& row, PyObject* const* args,
                   Py_ssize_t nargs, PyObject* kwnames,
                   Borrowed& value) noexcept
{
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // With more than one positional argument no keyword is looked at.
    if (nargs != 1 && !(nargs == 0 && nkw > 0)) {
        count_error(row.name, 1, 1, nargs);
        method_failed(row);
        return false;
    }
    // The parameter is open (takes keywords) exactly when no positional
    // argument bound it; a name repeated through the C protocol binds again.
    const bool open = nargs == 0;
    if (!open) {
        value = Borrowed(args[0]);
    }
    PyObject* const param = *row.param;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        // May run the __eq__ of a str subclass.
        int match = names_param(row, key, param);
        if (match == 1 && open) {
            value = Borrowed(args[nargs + i]);
            continue;
        }
        if (match == 1) {
            multiple_values(row.name, key);
        }
        else if (match == 0) {
            unexpected_keyword(row.name, key);
        }
        value = Borrowed();
        method_failed(row);
        return false;
    }
    return true;
}

bool check_no_args(const char* name, Py_ssize_t nargs,
                   PyObject* kwnames) noexcept
{
    if (nargs > 0) {
        count_error(name, 0, 0, nargs);
        return false;
    }
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) > 0) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, 0);
        // Only the C protocol can pass a name that is no str; '%U' would
        // read it as one.
        if (!PyUnicode_Check(key)) {
            keywords_not_strings(name);
            return false;
        }
        unexpected_keyword(name, key);
        return false;
    }
    return true;
}

bool unpack(PyObject* x, Ref* out, Py_ssize_t n) noexcept
{
    if (PyTuple_CheckExact(x) || PyList_CheckExact(x)) {
        const Py_ssize_t size = Py_SIZE(x);
        if (size != n) {
            if (size > n) {
                too_many_error(n);
            }
            else {
                need_more_error(size);
            }
            return false;
        }
        PyObject** items = PySequence_Fast_ITEMS(x);
        for (Py_ssize_t i = 0; i < n; ++i) {
            out[i] = Ref::newref(items[i]);
        }
        return true;
    }

    Ref it = Ref::steal(PyObject_GetIter(x));
    if (!it) {
        return false;
    }
    Py_ssize_t got = 0;
    auto fail = [&] {
        for (Py_ssize_t i = 0; i < got; ++i) {
            out[i].reset();
        }
        return false;
    };
    // PyIter_Next clears a StopIteration that ends the iteration; any other
    // exception is left pending and stands.
    for (; got < n; ++got) {
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (!PyErr_Occurred()) {
                need_more_error(got);
            }
            return fail();
        }
        out[got] = std::move(item);
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        too_many_error(n);
        return fail();
    }
    if (PyErr_Occurred()) {
        return fail();
    }
    return true;
}

bool check_exact_type(PyObject* v, PyTypeObject* t, const char* tname) noexcept
{
    if (v == Py_None || Py_IS_TYPE(v, t)) {
        return true;
    }
    PyErr_Format(PyExc_TypeError, "Expected %s, got %.200s", tname,
                 Py_TYPE(v)->tp_name);
    return false;
}

void raise_builtin(PyObject* cls) noexcept
{
    Ref exc = Ref::steal(PyObject_CallNoArgs(cls));
    if (exc) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())),
                        exc.get());
    }
}

}  // namespace mirel
