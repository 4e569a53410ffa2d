// decode's readers: which buffers decode reads in place, and the holding of
// one, let go and taken again at every check point.
#include "decode_readers.hpp"

#include <cstring>

#include "../common/ref.hpp"
#include "items.hpp"

namespace mirel::bulk {

namespace {

/// The first class in `type`'s method resolution order whose own
/// dictionary defines `name` (borrowed: the order holds it), or null when
/// none does, or when the order cannot be read as classes.  Reads the
/// classes' dictionaries only, so that no Python code runs; the name is
/// interned, and class dictionaries hold str keys.
PyObject* defining_class(PyTypeObject* type, PyObject* name) noexcept
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return nullptr;
        }
        Ref dict =
            Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        const int rc = dict ? PyDict_Contains(dict.get(), name) : 0;
        if (rc < 0) {
            PyErr_Clear();
            return nullptr;
        }
        if (rc > 0) {
            return base;
        }
    }
    return nullptr;
}

/// Whether `type` is exactly the ndarray of the numpy module already
/// imported (nothing is imported here: an array of it means it was).
bool is_ndarray(PyTypeObject* type) noexcept
{
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0) {
        return false;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "numpy", &found) <=
        0) {
        PyErr_Clear();
        return false;
    }
    Ref numpy = Ref::steal(found);
    if (!PyModule_CheckExact(numpy.get())) {
        return false;
    }
    if (PyDict_GetItemStringRef(PyModule_GetDict(numpy.get()), "ndarray",
                                &found) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref ndarray = Ref::steal(found);
    return ndarray.get() == reinterpret_cast<PyObject*>(type);
}

/// Whether iterating an object of `type` gives the items of its buffer
/// exactly, each as an int, so that reading the buffer gives what the
/// per-item loop gives.  Known only of the builtin buffers, whose iterators
/// read their own items (bytes, bytearray, memoryview, array.array), and of
/// exact NumPy arrays.  A subclass of one of the builtins iterates the same
/// way where the builtin itself is the first class to define both
/// `__iter__` and `__buffer__`: their iterators never call the subclass's
/// `__getitem__`.  Everything else is iterated as the loop iterates it: a
/// NumPy subclass may give other objects (a masked array gives the masked
/// constant), and so may a type of C code (an mmap gives 1-byte bytes).
bool reads_its_buffer(PyTypeObject* type) noexcept
{
    auto* const array = reinterpret_cast<PyTypeObject*>(state.array_type);
    if (type == &PyBytes_Type || type == &PyByteArray_Type ||
        type == &PyMemoryView_Type || type == array) {
        return true;
    }
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return is_ndarray(type);
    }
    for (PyTypeObject* base : {&PyBytes_Type, &PyByteArray_Type, array}) {
        if (PyType_IsSubtype(type, base)) {
            auto* const own = reinterpret_cast<PyObject*>(base);
            return defining_class(type, state.iter_name) == own &&
                   defining_class(type, state.buffer_name) == own;
        }
    }
    return false;
}

}  // namespace

bool IntBuffer::take(PyObject* obj) noexcept
{
    return PyObject_CheckBuffer(obj) && reads_its_buffer(Py_TYPE(obj)) &&
           take_view(obj);
}

inline bool IntBuffer::take_again(PyObject* obj) noexcept
{
    const char kind = kind_;
    return take_view(obj) && kind_ == kind;
}

Resume IntBuffer::pass_check_point(PyObject* obj, Py_ssize_t k) noexcept
{
    release();
    if (!check_point(k)) {
        return Resume::failed;
    }
    return take_again(obj) ? Resume::go : Resume::reshaped;
}

inline bool IntBuffer::take_view(PyObject* obj) noexcept
{
    if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
        // Not a buffer this way (no format, say): iterate it instead.
        PyErr_Clear();
        return false;
    }
    held_ = true;
    if (view_.ndim != 1 || !integer_format()) {
        release();
        return false;
    }
    return true;
}

inline bool IntBuffer::integer_format() noexcept
{
    const char* f = view_.format == nullptr ? "B" : view_.format;
    const bool little = PY_LITTLE_ENDIAN != 0;
    if (*f == '@' || *f == '=' || (*f == '<' && little) ||
        ((*f == '>' || *f == '!') && !little)) {
        ++f;
    }
    if (f[0] == '\0' || f[1] != '\0' ||
        std::strchr("bBhHiIlLqQnN?", f[0]) == nullptr) {
        return false;
    }
    if (f[0] == '?') {
        kind_ = '?';
        return view_.itemsize == 1;
    }
    const bool is_signed = f[0] >= 'a' && f[0] <= 'z';
    switch (view_.itemsize) {
        case 1:
            kind_ = is_signed ? 'b' : 'B';
            return true;
        case 2:
            kind_ = is_signed ? 'h' : 'H';
            return true;
        case 4:
            kind_ = is_signed ? 'i' : 'I';
            return true;
        case 8:
            kind_ = is_signed ? 'q' : 'Q';
            return true;
        default:
            return false;
    }
}

}  // namespace mirel::bulk
