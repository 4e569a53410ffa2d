// Argument binding of the bulk functions.
#include "args.hpp"

#include "state.hpp"

namespace mirel::bulk {

namespace {

[[gnu::cold]] bool count_error(const char* name, bool takes_default,
                               Py_ssize_t given) noexcept
{
    if (takes_default) {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes from 2 to 3 positional arguments but %zd "
                     "were given",
                     name, given);
    }
    else {
        PyErr_Format(PyExc_TypeError,
                     "%s() takes exactly 2 positional arguments (%zd given)",
                     name, given);
    }
    return false;
}

/// 1 when `key` is the keyword "default", 0 when not, -1 on error.
int is_default_name(const char* name, PyObject* key) noexcept
{
    if (key == state.default_name) {
        return 1;
    }
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", name);
        return -1;
    }
    return PyUnicode_Compare(key, state.default_name) == 0 ? 1 : 0;
}

}  // namespace

bool bind_args(const char* name, bool takes_default, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, BulkArgs& out) noexcept
{
    const Py_ssize_t most = takes_default ? 3 : 2;
    if (nargs < 2 || nargs > most) {
        return count_error(name, takes_default, nargs);
    }
    out.alphabet = args[0];
    out.items = args[1];
    out.fallback = nargs == 3 ? args[2] : nullptr;
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        const int match = takes_default ? is_default_name(name, key) : 0;
        if (match < 0) {
            return false;
        }
        if (match == 0) {
            if (PyUnicode_Check(key)) {
                PyErr_Format(PyExc_TypeError,
                             "%s() got an unexpected keyword argument '%U'",
                             name, key);
            }
            else {
                PyErr_Format(PyExc_TypeError, "%s() keywords must be strings",
                             name);
            }
            return false;
        }
        if (out.fallback != nullptr) {
            PyErr_Format(PyExc_TypeError,
                         "%s() got multiple values for argument 'default'",
                         name);
            return false;
        }
        out.fallback = args[nargs + i];
    }
    if (!PyObject_TypeCheck(out.alphabet, state.alphabet_type)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() argument 1 must be %.200s, not %.200s", name,
                     state.alphabet_type->tp_name,
                     Py_TYPE(out.alphabet)->tp_name);
        return false;
    }
    return true;
}

}  // namespace mirel::bulk
