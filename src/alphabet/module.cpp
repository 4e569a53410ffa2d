// The module shell: entry point, multi-phase initialisation and the module
// state.
//
// The state is process-wide, not per module, so the create step admits only
// the first interpreter that imports the module, and the exec step runs once:
// later imports get the module object made the first time.
#include "module.hpp"

#include <cstdio>

#include "alphabet.hpp"
#include "method.hpp"
#include "../common/definitions.hpp"
#include "../common/private_layout.hpp"
#include "../common/ref.hpp"
#include "setdefault_miscount.hpp"

namespace mirel {

ModuleState state;

namespace {

constexpr const char kInitEntry[] = "init mirel.alphabet";

struct NameEntry {
    PyObject** slot;
    const char* text;
    bool interned;
};

// Every name the methods bind, look up or call by, made and hashed once.
const NameEntry kNames[] = {
    {&state.module_name, kModuleName, true},
    {&state.type_name, "Alphabet", true},
    {&state.is_equal_name, kIsEqualName, true},
    {&state.getstate_name, kGetStateName, true},
    {&state.assertion_error_name, "AssertionError", true},
    {&state.type_error_name, "TypeError", true},
    {&state.set_name, "__set_name__", true},
    {&state.symbol, "symbol", true},
    {&state.index, "index", true},
    {&state.other, "other", true},
    {&state.state, "state", true},
    {&state.length, "length", true},
    {&state.indexes, "indexes", true},
    {&state.symbols, "symbols", true},
    {&state.format, "format", true},
    {&state.repr_template, "{{length: {}, indexes: {}, symbols: {}}}", false},
};

int make_names() noexcept
{
    for (const NameEntry& entry : kNames) {
        Ref name =
            Ref::steal(entry.interned ? PyUnicode_InternFromString(entry.text)
                                      : PyUnicode_FromString(entry.text));
        if (!name) {
            return -1;
        }
        PyObject* raw = name.get();
        replace_field(*entry.slot, std::move(name));
        if (PyObject_Hash(raw) == -1) {
            return -1;
        }
    }
    return 0;
}

/// Copies `spec.<attr>` to `dict[key]`; a missing attribute is skipped.
int copy_spec_attr(PyObject* spec, const char* attr, PyObject* dict,
                   const char* key, bool skip_none) noexcept
{
    Ref value = Ref::steal(PyObject_GetAttrString(spec, attr));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            return 0;
        }
        return -1;
    }
    if (skip_none && value.get() == Py_None) {
        return 0;
    }
    return PyDict_SetItemString(dict, key, value.get());
}

PyObject* module_create(PyObject* spec, PyModuleDef* /*def*/) noexcept
{
    int64_t current = PyInterpreterState_GetID(
        PyThreadState_GetInterpreter(PyThreadState_Get()));
    if (current == -1) {
        return nullptr;
    }
    if (state.first_interpreter == -1) {
        state.first_interpreter = current;
    }
    else if (state.first_interpreter != current) {
        PyErr_SetString(PyExc_ImportError,
                        "Interpreter change detected - this module can only "
                        "be loaded into one interpreter per process.");
        return nullptr;
    }
    if (state.module != nullptr) {
        return Py_NewRef(state.module);
    }

    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) {
        return nullptr;
    }
    Ref module = Ref::steal(PyModule_NewObject(name.get()));
    name.reset();
    if (!module) {
        return nullptr;
    }
    PyObject* dict = PyModule_GetDict(module.get());  // borrowed
    if (dict == nullptr) {
        return nullptr;
    }
    if (copy_spec_attr(spec, "loader", dict, "__loader__", false) < 0 ||
        copy_spec_attr(spec, "origin", dict, "__file__", false) < 0 ||
        copy_spec_attr(spec, "parent", dict, "__package__", false) < 0 ||
        copy_spec_attr(spec, "submodule_search_locations", dict, "__path__",
                       true) < 0) {
        return nullptr;
    }
    return module.release();
}

/// Warns, without failing by itself, when the runtime is not 3.13.
int check_runtime_version() noexcept
{
    const unsigned long runtime = Py_Version;
    const unsigned long major = runtime >> 24;
    const unsigned long minor = (runtime >> 16) & 0xFF;
    if (major == 3 && minor == 13) {
        return 0;
    }
    char message[200];
    std::snprintf(message, sizeof message,
                  "compile time Python version %d.%d of module '%.100s' %s "
                  "runtime version %d.%d",
                  3, 13, kModuleName, "does not match",
                  static_cast<int>(major), static_cast<int>(minor));
    return PyErr_WarnEx(nullptr, message, 1);
}

/// Reads the builtin `__debug__`: clear when Python runs with -O.
int read_assertions_flag() noexcept
{
    state.assertions = 1;
    PyObject* builtins = PyEval_GetBuiltins();  // borrowed
    if (builtins == nullptr) {
        return PyErr_Occurred() ? -1 : 0;
    }
    Ref debug = Ref::steal(PyMapping_GetItemString(builtins, "__debug__"));
    if (!debug) {
        return -1;
    }
    int flag = PyObject_IsTrue(debug.get());
    if (flag < 0) {
        return -1;
    }
    state.assertions = flag;
    return 0;
}

int register_in_sys_modules(PyObject* module) noexcept
{
    PyObject* modules = PyImport_GetModuleDict();  // borrowed
    PyObject* existing;
    int found = PyDict_GetItemStringRef(modules, kModuleName, &existing);
    if (found < 0) {
        return -1;
    }
    if (found > 0) {
        Ref::steal(existing).reset();
        return 0;
    }
    return PyDict_SetItemString(modules, kModuleName, module);
}

int lookup_builtin(PyObject* name, PyObject*& field) noexcept
{
    PyObject* value;
    int found = PyObject_GetOptionalAttr(state.builtins, name, &value);
    if (found < 0) {
        return -1;
    }
    if (found == 0) {
        PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return -1;
    }
    replace_field(field, Ref::steal(value));
    return 0;
}

/// The type keeps the runtime's default reduction, which calls its own
/// __getstate__ for the state tuple; so no reduction method is installed.
/// That holds only while the method table gives the type a __getstate__
/// that is not object's, which is checked here without running anything:
/// `type_lookup` reads the MRO's dictionaries and invokes no descriptor.
int check_pickling(PyTypeObject* type) noexcept
{
    PyObject* name = state.getstate_name;
    PyObject* own = type_lookup(type, name);  // borrowed
    if (own != nullptr && own != type_lookup(&PyBaseObject_Type, name)) {
        return 0;
    }
    PyErr_Format(PyExc_SystemError,
                 "%s: the type %s has no __getstate__ of its own, which "
                 "pickling its instances needs",
                 kModuleName, type->tp_name);
    return -1;
}

/// Readies a static type, its dictionary made first with room for every
/// entry (see `presize_type_dict`).  A failure of readying is then a clean
/// one; the half-made type must still never be readied again.
int ready_type(PyTypeObject* type) noexcept
{
    if (PyType_HasFeature(type, Py_TPFLAGS_READY)) {
        return 0;
    }
    if (presize_type_dict(type) < 0) {
        return -1;
    }
    if (PyType_Ready(type) == 0 && !PyErr_Occurred()) {
        return 0;
    }
    state.init_broken = true;
    recount_type_dict(type);
    return -1;
}

/// Stores `value` under `name` in the type's own dictionary, tells the
/// runtime's attribute caches, and runs the value's __set_name__ if it has
/// one.  0, or -1 with an exception set.
int set_type_dict_item(PyTypeObject* type, PyObject* name,
                       PyObject* value) noexcept
{
    Ref dict = Ref::steal(PyType_GetDict(type));
    if (PyDict_SetItem(dict.get(), name, value) < 0) {
        return -1;
    }
    PyType_Modified(type);
    // A failing attribute lookup is reported, not taken for "absent".
    PyObject* set_name_raw;
    int found = PyObject_GetOptionalAttr(value, state.set_name, &set_name_raw);
    if (found <= 0) {
        return found;
    }
    Ref set_name = Ref::steal(set_name_raw);
    PyObject* args[] = {reinterpret_cast<PyObject*>(type), name};
    Ref result =
        Ref::steal(PyObject_Vectorcall(set_name.get(), args, 2, nullptr));
    return result ? 0 : -1;
}

/// Binds each public method on the class as a function object, in place of
/// the descriptor that readying made from the method table.
int bind_methods(PyTypeObject* type) noexcept
{
    if (ready_type(method_type()) < 0) {
        return -1;
    }
    for (const MethodRow& row : alphabet_methods()) {
        Ref name = Ref::steal(PyUnicode_InternFromString(row.name));
        if (!name) {
            return -1;
        }
        Ref qualname = Ref::steal(PyUnicode_InternFromString(row.qualname));
        if (!qualname) {
            return -1;
        }
        Ref function = Ref::steal(method_new(
            row.entry.vectorcall, row.text_signature, type, name.get(),
            qualname.get(), state.module_name, state.module_dict));
        if (!function) {
            return -1;
        }
        if (set_type_dict_item(type, name.get(), function.get()) < 0) {
            return -1;
        }
    }
    return 0;
}

int module_exec(PyObject* module) noexcept
{
    // Initialise once: the state is shared by every module object.
    if (state.module != nullptr) {
        if (state.module == module) {
            return 0;
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'alphabet' has already been imported. "
                        "Re-initialisation is not supported.");
        return -1;
    }
    if (state.init_broken) {
        // A type left half-made by a failed readying is not readied again.
        PyErr_SetString(PyExc_ImportError,
                        "mirel.alphabet cannot be initialised again after "
                        "its initialisation failed in this process");
        return -1;
    }
    replace_field(state.module, Ref::newref(module));

    bool entry_due = false;  // failures before the assertions flag add none
    auto fail = [&]() noexcept {
        if (entry_due) {
            add_traceback(kInitEntry);
        }
        replace_field(state.module, Ref());
        return -1;
    };

    PyObject* dict = PyModule_GetDict(module);  // borrowed
    if (dict == nullptr) {
        return fail();
    }
    replace_field(state.module_dict, Ref::newref(dict));
    Ref builtins = Ref::steal(PyImport_AddModuleRef("builtins"));
    if (!builtins) {
        return fail();
    }
    replace_field(state.builtins, std::move(builtins));
    if (PyObject_SetAttrString(module, "__builtins__", state.builtins) < 0) {
        return fail();
    }
    if (check_runtime_version() < 0) {
        return fail();
    }
    init_setdefault_repair();
    Ref empty = Ref::steal(PyTuple_New(0));
    if (!empty) {
        return fail();
    }
    replace_field(state.empty_tuple, std::move(empty));
    state.minus_one = PyLong_FromLong(-1);  // immortal: cannot fail
    Ref candidate = Ref::steal(PyLong_FromLong(state.candidate_value));
    if (!candidate) {
        return fail();
    }
    replace_field(state.candidate, std::move(candidate));
    if (make_names() < 0) {
        return fail();
    }

    entry_due = true;
    if (read_assertions_flag() < 0) {
        return fail();
    }
    if (register_in_sys_modules(module) < 0) {
        return fail();
    }
    if (lookup_builtin(state.assertion_error_name, state.assertion_error) <
            0 ||
        lookup_builtin(state.type_error_name, state.type_error) < 0) {
        return fail();
    }
    state.type = &AlphabetType;
    if (ready_type(&AlphabetType) < 0) {
        return fail();
    }
    if (PyObject_SetAttr(module, state.type_name,
                         reinterpret_cast<PyObject*>(&AlphabetType)) < 0) {
        return fail();
    }
    if (check_pickling(&AlphabetType) < 0 || bind_methods(&AlphabetType) < 0) {
        return fail();
    }
    // What the repairs of add_symbol may read of a dictionary's table.
    if (check_private_layout() < 0) {
        return fail();
    }
    return 0;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(module_create)},
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    {0, nullptr},
};

// The module defines no functions of its own: an empty table, not none.
PyMethodDef module_functions[] = {
    {nullptr, nullptr, 0, nullptr},
};

constinit PyModuleDef module_def =
    module_definition("alphabet", nullptr, module_functions, module_slots);

}  // namespace

}  // namespace mirel

PyMODINIT_FUNC PyInit_alphabet(void)
{
    return PyModuleDef_Init(&mirel::module_def);
}
