// The repairs of a dictionary whose insertion's probe ran Python code that
// changed it (see probe_change_repair.hpp).
#include "probe_change_repair.hpp"

#include "../common/private_layout.hpp"

namespace mirel {

int rebuild_str_only(PyObject* dict, PyObject* symbol) noexcept
{
    if (PyUnicode_CheckExact(symbol)) {
        return 0;
    }
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    bool held = false;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (key == symbol) {
            held = true;
        }
        else if (!PyUnicode_CheckExact(key)) {
            return 0;  // a table that took this key is a general one
        }
    }
    if (!held || !dict_takes_str_only(dict)) {
        return 0;
    }
    Ref others = Ref::steal(PyDict_New());
    if (!others) {
        return -1;
    }
    pos = 0;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (key != symbol && PyDict_SetItem(others.get(), key, value) < 0) {
            return -1;
        }
    }
    // `others` holds every other key and value, and the caller the symbol
    // and its value: clearing releases nothing that runs Python code.
    PyDict_Clear(dict);
    return PyDict_Update(dict, others.get()) < 0 ? -1 : 1;
}

Ref stored_meanwhile(PyObject* dict, PyObject* symbol,
                     PyObject* stored) noexcept
{
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    PyObject* earlier = nullptr;  // the value of the first entry of `symbol`
    Py_ssize_t held = 0;
    PyObject* last_key = nullptr;
    PyObject* last_value = nullptr;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        if (key == symbol && held++ == 0) {
            earlier = value;
        }
        last_key = key;
        last_value = value;
    }
    if (held < 2 || last_key != symbol || last_value != stored ||
        dict_takes_str_only(dict)) {
        // `popitem` finds the slot of the last entry from its key's hash,
        // which a table of str keys only takes from the key as from a str.
        return Ref();
    }
    Ref result = Ref::newref(earlier);
    Ref name = Ref::steal(PyUnicode_FromString("popitem"));
    if (!name) {
        return Ref();
    }
    // The pair holds the symbol and `stored`, both also held by the caller:
    // releasing it runs no Python code.
    Ref pair = Ref::steal(PyObject_CallMethodNoArgs(dict, name.get()));
    if (!pair) {
        return Ref();
    }
    return result;
}

}  // namespace mirel
