// The floor of the benchmarks: about what a method of a custom type costs on
// CPython 3.13 (a hand-tuned body can come a few instructions under it).  The interpreter specialises calls of its own method
// descriptors (`d.get(k, -1)` runs CALL_METHOD_DESCRIPTOR_FAST inside the
// eval loop), but a method object of any other type goes through the generic
// path: CALL_NON_PY_GENERAL, PyObject_Vectorcall, the type's vectorcall
// entry, the result check.  Each method here is such an object, with
// Py_TPFLAGS_METHOD_DESCRIPTOR so that `obj.get_index(k)` makes no bound
// method, and a body that does the bare dict or list operation with only the
// argument checks any method needs.  So floor - bare is the price of the
// call path itself, and mirel - floor what the module adds on top of it.
//
// A benchmark peer: built into bench/.build by `make bench`, never shipped;
// it gives the module's results on the benchmark workloads and nothing of its
// behaviour on broken or hostile input.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

namespace {

struct Alphabet {
    PyObject_HEAD
    int length;
    PyObject* indexes;    // dict
    PyObject* symbols;    // list
    PyObject* candidate;  // the int `length`: the index a new symbol gets
};

PyTypeObject* alphabet_type = nullptr;

PyObject* alphabet_new(PyTypeObject* type, PyObject*, PyObject*)
{
    auto* self = reinterpret_cast<Alphabet*>(type->tp_alloc(type, 0));
    if (self == nullptr)
        return nullptr;
    self->indexes = PyDict_New();
    self->symbols = PyList_New(0);
    self->candidate = PyLong_FromLong(0);
    if (!self->indexes || !self->symbols || !self->candidate) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

void alphabet_dealloc(PyObject* op)
{
    auto* self = reinterpret_cast<Alphabet*>(op);
    PyTypeObject* type = Py_TYPE(op);
    Py_XDECREF(self->indexes);
    Py_XDECREF(self->symbols);
    Py_XDECREF(self->candidate);
    type->tp_free(op);
    Py_DECREF(type);
}

// The checks every method needs: one argument by position, a first
// argument of the right type.
inline Alphabet* bind(const char* name, PyObject* const* args, size_t nargsf,
                      PyObject* kwnames)
{
    if (PyVectorcall_NARGS(nargsf) != 2 || kwnames != nullptr) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%s() takes exactly 1 positional argument", name);
        return nullptr;
    }
    if (!PyObject_TypeCheck(args[0], alphabet_type)) [[unlikely]] {
        PyErr_Format(PyExc_TypeError, "%s() needs an Alphabet", name);
        return nullptr;
    }
    return reinterpret_cast<Alphabet*>(args[0]);
}

PyObject* add_symbol(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Alphabet* self = bind("add_symbol", args, nargsf, kwnames);
    if (self == nullptr)
        return nullptr;
    PyObject* index = nullptr;
    if (PyDict_SetDefaultRef(self->indexes, args[1], self->candidate, &index) < 0)
        return nullptr;
    if (index != self->candidate)
        return index;
    PyObject* next = PyLong_FromLong(self->length + 1L);
    if (next == nullptr || PyList_Append(self->symbols, args[1]) < 0) {
        Py_XDECREF(next);
        Py_DECREF(index);
        return nullptr;
    }
    ++self->length;
    Py_SETREF(self->candidate, next);
    return index;
}

PyObject* get_index(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Alphabet* self = bind("get_index", args, nargsf, kwnames);
    if (self == nullptr)
        return nullptr;
    PyObject* index = nullptr;
    int found = PyDict_GetItemRef(self->indexes, args[1], &index);
    if (found > 0)
        return index;
    return found < 0 ? nullptr : PyLong_FromLong(-1);
}

PyObject* get_symbol(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames)
{
    Alphabet* self = bind("get_symbol", args, nargsf, kwnames);
    if (self == nullptr)
        return nullptr;
    PyObject* arg = args[1];
    long index;
    if (PyLong_CheckExact(arg) && PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(arg)))
        [[likely]] {
        index = static_cast<long>(
            PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(arg)));
    } else {
        index = PyLong_AsLong(arg);
        if (index == -1 && PyErr_Occurred())
            return nullptr;
    }
    if (index < 0 || index >= self->length)
        Py_RETURN_NONE;
    return Py_NewRef(PyList_GET_ITEM(self->symbols, index));
}

// The method objects: a vectorcall entry and nothing else.
struct Method {
    PyObject_HEAD
    vectorcallfunc vectorcall;
};

PyObject* method_get(PyObject* self, PyObject* obj, PyObject*)
{
    if (obj == nullptr || obj == Py_None)
        return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

void method_dealloc(PyObject* op)
{
    PyTypeObject* type = Py_TYPE(op);
    type->tp_free(op);
    Py_DECREF(type);
}

PyMemberDef method_members[] = {
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(Method, vectorcall), Py_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot method_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(method_dealloc)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(method_get)},
    {Py_tp_members, method_members},
    {0, nullptr},
};

PyType_Spec method_spec = {
    "floor_alphabet.method", sizeof(Method), 0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_IMMUTABLETYPE,
    method_slots,
};

PyMemberDef alphabet_members[] = {
    {"length", Py_T_INT, offsetof(Alphabet, length), Py_READONLY, nullptr},
    {"indexes", Py_T_OBJECT_EX, offsetof(Alphabet, indexes), Py_READONLY, nullptr},
    {"symbols", Py_T_OBJECT_EX, offsetof(Alphabet, symbols), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot alphabet_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(alphabet_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(alphabet_dealloc)},
    {Py_tp_members, alphabet_members},
    {0, nullptr},
};

PyType_Spec alphabet_spec = {
    "floor_alphabet.Alphabet", sizeof(Alphabet), 0, Py_TPFLAGS_DEFAULT, alphabet_slots,
};

int add_method(PyObject* type, PyObject* method_type, const char* name, vectorcallfunc body)
{
    auto* m = PyObject_New(Method, reinterpret_cast<PyTypeObject*>(method_type));
    if (m == nullptr)
        return -1;
    m->vectorcall = body;
    int rc = PyObject_SetAttrString(type, name, reinterpret_cast<PyObject*>(m));
    Py_DECREF(m);
    return rc;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "floor_alphabet", nullptr, -1, nullptr, nullptr, nullptr, nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit_floor_alphabet()
{
    PyObject* module = PyModule_Create(&module_def);
    if (module == nullptr)
        return nullptr;
    PyObject* method_type = PyType_FromSpec(&method_spec);
    PyObject* type = PyType_FromSpec(&alphabet_spec);
    if (method_type == nullptr || type == nullptr ||
        add_method(type, method_type, "add_symbol", add_symbol) < 0 ||
        add_method(type, method_type, "get_index", get_index) < 0 ||
        add_method(type, method_type, "get_symbol", get_symbol) < 0 ||
        PyModule_AddObjectRef(module, "Alphabet", type) < 0) {
        Py_XDECREF(method_type);
        Py_XDECREF(type);
        Py_DECREF(module);
        return nullptr;
    }
    alphabet_type = reinterpret_cast<PyTypeObject*>(type);  // kept for the process
    Py_DECREF(method_type);
    return module;
}
