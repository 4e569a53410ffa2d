// The record's operations that are not inline (see record.hpp).
#include "record.hpp"

#include "ref.hpp"

namespace mirel {

PyObject* symbol_at_other(PyObject* symbols, int32_t index) noexcept
{
    if (symbols == Py_None) {
        PyErr_SetString(PyExc_TypeError,
                        "'NoneType' object is not subscriptable");
        return nullptr;
    }
    // The list reports the index beyond its end in its own words.
    Ref list = Ref::newref(symbols);
    Ref position = Ref::steal(PyLong_FromLong(index));
    if (!position) {
        return nullptr;
    }
    return PyObject_GetItem(list.get(), position.get());
}

PyObject* alphabet_full() noexcept
{
    PyErr_SetString(PyExc_OverflowError,
                    "Alphabet is full: it holds at most 2147483647 symbols");
    return nullptr;
}

PyObject* none_has_no_append() noexcept
{
    PyErr_SetString(PyExc_AttributeError,
                    "'NoneType' object has no attribute 'append'");
    return nullptr;
}

}  // namespace mirel
