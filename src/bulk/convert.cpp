// Integer conversion through the core's get_symbol, with a probe.
#include "convert.hpp"

#include "../ext/ref.hpp"
#include "state.hpp"

namespace mirel::bulk {

namespace {

/// Wraps one object for one conversion.  Never reaches Python code: the
/// wrapped object's `__int__` receives the wrapped object itself.
struct ProbeObject {
    PyObject_HEAD PyObject* target;  ///< owned: the object converted
    PyObject* result;                ///< owned: what its __int__ gave, or null
};

ProbeObject* as_probe(PyObject* op) noexcept
{
    return reinterpret_cast<ProbeObject*>(op);
}

PyObject* probe_int(PyObject* op) noexcept
{
    ProbeObject* self = as_probe(op);
    // Wrapped only when the type has the slot, and called right away; the
    // test keeps a type changed in between from being a crash.
    PyNumberMethods* nb = Py_TYPE(self->target)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) [[unlikely]] {
        PyErr_SetString(PyExc_TypeError, "an integer is required");
        return nullptr;
    }
    PyObject* result = nb->nb_int(self->target);
    if (result != nullptr) {
        replace_field(self->result, Ref::newref(result));
    }
    return result;
}

void probe_dealloc(PyObject* op) noexcept
{
    ProbeObject* self = as_probe(op);
    Py_CLEAR(self->target);
    Py_CLEAR(self->result);
    PyObject_Free(op);
}

// Designated initialisers leave the other slots zero, as intended.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PyNumberMethods probe_as_number = {
    .nb_int = probe_int,
};

PyTypeObject ProbeType = {
    // The head macro brings its own trailing comma.
    // clang-format off
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "mirel._bulk.probe",
    // clang-format on
    .tp_basicsize = sizeof(ProbeObject),
    .tp_itemsize = 0,
    .tp_dealloc = probe_dealloc,
    .tp_as_number = &probe_as_number,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION,
};
#pragma GCC diagnostic pop

/// The remembered result, which the core has just accepted: an int within
/// the 32-bit range.
int32_t accepted_value(PyObject* probe) noexcept
{
    return static_cast<int32_t>(PyLong_AsLong(as_probe(probe)->result));
}

}  // namespace

int probe_type_ready() noexcept
{
    return PyType_Ready(&ProbeType);
}

PyObject* get_symbol_call(PyObject* alphabet, PyObject* index) noexcept
{
    PyObject* args[3] = {nullptr, alphabet, index};
    const BaseMethod& get_symbol = state.get_symbol;
    return get_symbol.call(get_symbol.function, args + 1,
                           2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
}

PyObject* get_symbol_converting(PyObject* alphabet, PyObject* index,
                                int32_t* converted) noexcept
{
    PyNumberMethods* nb = Py_TYPE(index)->tp_as_number;
    if (nb == nullptr || nb->nb_int == nullptr) {
        // Refused without a call: nothing to remember.
        return get_symbol_call(alphabet, index);
    }
    ProbeObject* probe = PyObject_New(ProbeObject, &ProbeType);
    if (probe == nullptr) {
        return nullptr;
    }
    probe->target = Py_NewRef(index);
    probe->result = nullptr;
    Ref hold = Ref::steal(reinterpret_cast<PyObject*>(probe));
    PyObject* answer = get_symbol_call(alphabet, hold.get());
    if (answer != nullptr) {
        *converted = accepted_value(hold.get());
    }
    return answer;
}

bool to_int32_slow(PyObject* x, int32_t& out) noexcept
{
    static_assert(sizeof(int) == sizeof(int32_t));
    if (PyLong_Check(x)) {
        // The core reads an int's value without calling its methods, and
        // so does PyLong_AsInt; both report a value out of range alike.
        int v = PyLong_AsInt(x);
        if (v == -1 && PyErr_Occurred()) {
            return false;
        }
        out = v;
        return true;
    }
    if (state.scratch == nullptr) {
        state.scratch = PyObject_CallNoArgs(
            reinterpret_cast<PyObject*>(state.alphabet_type));
        if (state.scratch == nullptr) {
            return false;
        }
    }
    // The scratch alphabet is empty, so its get_symbol answers None for
    // every index that converts.
    Ref answer = Ref::steal(get_symbol_converting(state.scratch, x, &out));
    return static_cast<bool>(answer);
}

}  // namespace mirel::bulk
