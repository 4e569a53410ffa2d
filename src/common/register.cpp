// The end of a registration (see register.hpp).
#include "register.hpp"

namespace mirel {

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
