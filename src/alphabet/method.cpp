// The function objects bound on the Alphabet class.
//
// Modelled on CPython's method descriptors: a vectorcall pointer stored in
// the object, PyVectorcall_Call as tp_call, and Py_TPFLAGS_METHOD_DESCRIPTOR
// so that the interpreter's method-call path (LOAD_ATTR with the method
// flag, then CALL) passes the instance as the first argument instead of
// making a bound method per call.  Fetched from the class the object is
// returned as it is; fetched through an instance, `tp_descr_get` makes an
// ordinary bound method, as Python functions do.
#include "method.hpp"

#include <cstddef>

#include "module.hpp"
#include "../common/definitions.hpp"
#include "../common/ref.hpp"

namespace mirel {

namespace {

struct MethodObject {
    PyObject_HEAD vectorcallfunc vectorcall;
    const char* text_signature;
    PyObject* owner;  // the type, as an object
    PyObject* name;
    PyObject* qualname;
    PyObject* module;
    PyObject* globals;
};

MethodObject* as_method(PyObject* op) noexcept
{
    return reinterpret_cast<MethodObject*>(op);
}

PyObject* method_descr_get(PyObject* self, PyObject* obj,
                           PyObject* /*type*/) noexcept
{
    if (obj == nullptr) {
        return Py_NewRef(self);
    }
    return PyMethod_New(self, obj);
}

void method_dealloc(PyObject* op) noexcept
{
    MethodObject* m = as_method(op);
    replace_field(m->name, Ref());
    replace_field(m->qualname, Ref());
    replace_field(m->module, Ref());
    replace_field(m->globals, Ref());
    replace_field(m->owner, Ref());
    Py_TYPE(op)->tp_free(op);
}

PyObject* method_repr(PyObject* op) noexcept
{
    MethodObject* m = as_method(op);
    return PyUnicode_FromFormat(
        "<method '%U' of '%s' objects>", m->name,
        reinterpret_cast<PyTypeObject*>(m->owner)->tp_name);
}

PyObject* method_get_doc(PyObject*, void*) noexcept
{
    Py_RETURN_NONE;
}

PyObject* method_get_text_signature(PyObject* op, void*) noexcept
{
    MethodObject* m = as_method(op);
    if (m->text_signature == nullptr) {
        Py_RETURN_NONE;
    }
    return PyUnicode_FromString(m->text_signature);
}

/// Pickles as `getattr(Alphabet, name)`, as method descriptors do.
PyObject* method_reduce(PyObject* op, PyObject*) noexcept
{
    MethodObject* m = as_method(op);
    Ref getattr =
        Ref::steal(PyObject_GetAttrString(state.builtins, "getattr"));
    if (!getattr) {
        return nullptr;
    }
    return Py_BuildValue("N(OO)", getattr.release(), m->owner, m->name);
}

PyMemberDef method_members[] = {
    {"__name__", Py_T_OBJECT_EX, offsetof(MethodObject, name), Py_READONLY,
     nullptr},
    {"__qualname__", Py_T_OBJECT_EX, offsetof(MethodObject, qualname),
     Py_READONLY, nullptr},
    {"__module__", Py_T_OBJECT_EX, offsetof(MethodObject, module), Py_READONLY,
     nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(MethodObject, globals),
     Py_READONLY, nullptr},
    {"__objclass__", Py_T_OBJECT_EX, offsetof(MethodObject, owner),
     Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef method_getset[] = {
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {"__text_signature__", method_get_text_signature, nullptr, nullptr,
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef method_methods[] = {
    {"__reduce__", method_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Not collected by the cycle collector: every instance is made once at
// module initialisation and kept by the static Alphabet type's dictionary
// for the life of the process.
MIREL_STATIC_TYPES_BEGIN
PyTypeObject MethodType = {
    MIREL_TYPE_HEAD("mirel.alphabet.method"),
    .tp_basicsize = sizeof(MethodObject),
    .tp_dealloc = method_dealloc,
    .tp_vectorcall_offset = offsetof(MethodObject, vectorcall),
    .tp_repr = method_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL |
                Py_TPFLAGS_METHOD_DESCRIPTOR,
    .tp_methods = method_methods,
    .tp_members = method_members,
    .tp_getset = method_getset,
    .tp_descr_get = method_descr_get,
};
MIREL_STATIC_TYPES_END

}  // namespace

PyTypeObject* method_type() noexcept
{
    return &MethodType;
}

PyObject* method_new(vectorcallfunc entry, const char* text_signature,
                     PyTypeObject* owner, PyObject* name, PyObject* qualname,
                     PyObject* module_name, PyObject* globals) noexcept
{
    MethodObject* m = PyObject_New(MethodObject, &MethodType);
    if (m == nullptr) {
        return nullptr;
    }
    m->vectorcall = entry;
    m->text_signature = text_signature;
    m->owner = Py_NewRef(reinterpret_cast<PyObject*>(owner));
    m->name = Py_NewRef(name);
    m->qualname = Py_NewRef(qualname);
    m->module = Py_NewRef(module_name);
    m->globals = Py_NewRef(globals);
    return reinterpret_cast<PyObject*>(m);
}

}  // namespace mirel
