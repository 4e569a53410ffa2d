// get_symbol's answer read from the record.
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

}  // namespace mirel
