// The module shell of mirel._bulk: its entry point, its initialisation and
// its function table.
//
// The functions work on alphabets of the core module mirel.alphabet, which
// the initialisation imports; from it they take the class and its own
// per-item function objects.  The instance record that decode reads is
// declared once, in common/record.hpp, for both modules.
#include <cstring>

#include "../common/definitions.hpp"
#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "arrow_import.hpp"
#include "bulk.hpp"
#include "items.hpp"
#include "output.hpp"
#include "str_window.hpp"
#include "strpeek.hpp"
#include "switches.hpp"
#include "value_hash.hpp"
#include "value_table.hpp"

namespace mirel::bulk {

BulkState state;
FastPathCounts fast_path_counts;

namespace {

/// An interned name kept for the life of the process; false on failure.
bool intern(PyObject*& field, const char* text) noexcept
{
    if (field == nullptr) {
        field = PyUnicode_InternFromString(text);
    }
    return field != nullptr;
}

/// The class's own function object `name` and its vectorcall entry.
bool take_method(BaseMethod& m, const char* name) noexcept
{
    if (!intern(m.name, name)) {
        return false;
    }
    Ref function = Ref::steal(PyObject_GetAttr(
        reinterpret_cast<PyObject*>(state.alphabet_type), m.name));
    if (!function) {
        return false;
    }
    vectorcallfunc call = PyVectorcall_Function(function.get());
    if (call == nullptr) {
        PyErr_Format(PyExc_ImportError,
                     "mirel._bulk: Alphabet.%s has no vectorcall entry", name);
        return false;
    }
    replace_field(m.function, std::move(function));
    m.call = call;
    return true;
}

/// The attribute `name` of the module `module`, imported: a new reference,
/// or empty with an exception set.
Ref module_attribute(const char* module, const char* name) noexcept
{
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    if (!imported) {
        return {};
    }
    return Ref::steal(PyObject_GetAttrString(imported.get(), name));
}

bool take_alphabet_type() noexcept
{
    Ref type = module_attribute("mirel.alphabet", "Alphabet");
    if (!type) {
        return false;
    }
    // The attribute may have been replaced: decode reads the instances of
    // this type as records, so only the core's own static type will do.
    auto* t = reinterpret_cast<PyTypeObject*>(type.get());
    if (!PyType_Check(type.get()) ||
        PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE) ||
        std::strcmp(t->tp_name, "mirel.alphabet.Alphabet") != 0 ||
        t->tp_basicsize != static_cast<Py_ssize_t>(sizeof(AlphabetRecord))) {
        PyErr_SetString(PyExc_ImportError,
                        "mirel.alphabet.Alphabet is not the type of "
                        "mirel.alphabet");
        return false;
    }
    PyObject* old = reinterpret_cast<PyObject*>(state.alphabet_type);
    state.alphabet_type = reinterpret_cast<PyTypeObject*>(type.release());
    Py_XDECREF(old);
    return true;
}

bool take_array_type() noexcept
{
    Ref type = module_attribute("array", "array");
    if (!type) {
        return false;
    }
    replace_field(state.array_type, std::move(type));
    return true;
}

/// The one-item array('i') that encode's and lookup's results are repeated
/// from (output.cpp).  It is kept out of the collector's sight, so that no
/// Python code can find it through gc.get_objects and change it.
bool make_int32_unit() noexcept
{
    Ref items = Ref::steal(Py_BuildValue("(i)", 0));
    if (!items) {
        return false;
    }
    Ref unit = Ref::steal(PyObject_CallFunctionObjArgs(
        state.array_type, state.typecode, items.get(), nullptr));
    if (!unit) {
        return false;
    }
    if (PyObject_GC_IsTracked(unit.get()) == 1) {
        PyObject_GC_UnTrack(unit.get());
    }
    replace_field(state.int32_unit, std::move(unit));
    return true;
}

/// The slice of the last items that an array drops in place (output.hpp).
bool make_last_items() noexcept
{
    Ref start = Ref::steal(PyLong_FromSsize_t(-Int32Buffer::kInPlaceDrop));
    if (!start) {
        return false;
    }
    Ref slice = Ref::steal(PySlice_New(start.get(), nullptr, nullptr));
    if (!slice) {
        return false;
    }
    replace_field(state.last_items, std::move(slice));
    return true;
}

int module_exec(PyObject* /*module*/) noexcept
{
    if (!take_alphabet_type() ||
        !take_method(state.add_symbol, "add_symbol") ||
        !take_method(state.get_index, "get_index") ||
        !take_method(state.get_symbol, "get_symbol") || !take_array_type() ||
        !intern(state.typecode, "i") || !make_int32_unit() ||
        !make_last_items() || !intern(state.add_note, "add_note") ||
        !intern(state.default_name, "default") ||
        !intern(state.iter_name, "__iter__") ||
        !intern(state.buffer_name, "__buffer__") ||
        read_fast_path_switches() < 0 || check_private_layout() < 0 ||
        init_sized_types() < 0 || arrow::init_arrow_import() < 0) {
        return -1;
    }
    size_str_window();
    settle_fast_paths();
    return 0;
}

/// A bulk function `F` behind the runtime's recursion guard, as the
/// runtime's own C functions that call back into Python code are: a
/// symbol's __hash__ or an index's __int__ may call the bulk functions
/// again, and each level takes far more of the thread's stack than the
/// Python frames between them.  The guard's count and the runtime's stack
/// check turn runaway nesting into RecursionError instead of a crash.
template <PyCFunctionFastWithKeywords F>
PyObject* guarded(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                  PyObject* kwnames) noexcept
{
    if (Py_EnterRecursiveCall(" in a bulk function of mirel") != 0) {
        return nullptr;
    }
    PyObject* result = F(module, args, nargs, kwnames);
    Py_LeaveRecursiveCall();
    return result;
}

/// _fast_paths() -> dict: which fast paths are on (the str paths once
/// their check passed), which ones MIREL_FAST_PATHS switched off, the bytes
/// of a table beyond which the window runs, and how many items each fast
/// path has answered.  For the tests only.
PyObject* bulk_fast_paths(PyObject* /*module*/, PyObject* /*unused*/) noexcept
{
    const FastPathCounts& c = fast_path_counts;
    const FastPathSwitches& on = fast_paths_on;
    Ref off = Ref::steal(switched_off());
    if (!off) {
        return nullptr;
    }
    const auto flag = [](bool b) { return b ? Py_True : Py_False; };
    return Py_BuildValue(
        "{sOsOsOsOsOsOsOsOsOsnsKsKsKsKsKsKsKsK}", "switched_off", off.get(),
        "arrow_direct", flag(on.arrow_direct), "arrow_grow",
        flag(on.arrow_grow), "arrow_probe", flag(on.arrow_probe), "str_peek",
        flag(on.str_peek), "str_window", flag(on.str_window), "str_register",
        flag(on.str_register), "decode_record", flag(on.decode_record),
        "decode_buffer", flag(on.decode_buffer), "str_window_bytes",
        static_cast<Py_ssize_t>(str_window_bytes), "str_peeked",
        static_cast<unsigned long long>(c.str_peeked), "str_registered",
        static_cast<unsigned long long>(c.str_registered), "str_windowed",
        static_cast<unsigned long long>(c.str_windowed), "record_served",
        static_cast<unsigned long long>(c.record_served), "buffer_read",
        static_cast<unsigned long long>(c.buffer_read), "decode_tallied",
        static_cast<unsigned long long>(c.decode_tallied), "arrow_probed",
        static_cast<unsigned long long>(c.arrow_probed), "arrow_grown",
        static_cast<unsigned long long>(c.arrow_grown));
}

/// _str_window([mode]) -> str | None: how encode's and lookup's window is
/// chosen ("size": by the table's, or "on" or "off"), or None when its
/// check at import left it off; with `mode`, sets it and gives the one
/// before.  For the tests only: the window changes no answer, so they run
/// both ways.
PyObject* bulk_str_window(PyObject* /*module*/, PyObject* const* args,
                          Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    static constexpr const char* names[] = {"size", "on", "off"};
    if (nargs > 1 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError,
                        "_str_window takes at most 1 argument");
        return nullptr;
    }
    if (!fast_paths_on.str_window) {
        Py_RETURN_NONE;
    }
    const WindowMode before = str_table.mode();
    if (nargs == 1) {
        const char* name =
            PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8(args[0]) : nullptr;
        unsigned i = 0;
        while (name != nullptr && i < 3 && std::strcmp(name, names[i]) != 0) {
            ++i;
        }
        if (name == nullptr || i == 3) {
            PyErr_Clear();
            PyErr_SetString(PyExc_ValueError,
                            "mode must be 'size', 'on' or 'off'");
            return nullptr;
        }
        str_table.set_mode(static_cast<WindowMode>(i));
    }
    return PyUnicode_FromString(names[static_cast<unsigned>(before)]);
}

/// _value_hash(data) -> int: the hash an Arrow column's value with the bytes
/// of `data` gets in a call's value table.  For the tests only: they check
/// its spread and that its keys follow the process's hash secret.
PyObject* bulk_value_hash(PyObject* /*module*/, PyObject* data) noexcept
{
    if (!PyBytes_Check(data)) {
        PyErr_SetString(PyExc_TypeError, "_value_hash takes bytes");
        return nullptr;
    }
    const uint64_t h = arrow::hash_value(
        arrow::HashKeys::from_runtime(), PyBytes_AS_STRING(data),
        static_cast<size_t>(PyBytes_GET_SIZE(data)));
    return PyLong_FromUnsignedLongLong(h);
}

/// _value_table_adds(values) -> int: how many of the bytes in the list
/// `values` a call's table of bytes takes in as new, in turn: the number of
/// distinct values when the table keeps every value through its growth.
PyObject* bulk_value_table_adds(PyObject* /*module*/,
                                PyObject* values) noexcept
{
    if (!PyList_CheckExact(values)) {
        PyErr_SetString(PyExc_TypeError, "_value_table_adds takes a list");
        return nullptr;
    }
    arrow::ValueTable table;
    table.begin(arrow::Kind::bytes);
    Py_ssize_t adds = 0;
    // The list holds its items while no Python code runs: the table's
    // calls make and compare exact bytes only.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
        PyObject* v = PyList_GET_ITEM(values, i);
        if (!PyBytes_CheckExact(v)) {
            PyErr_SetString(PyExc_TypeError, "_value_table_adds takes bytes");
            return nullptr;
        }
        const char* p = PyBytes_AS_STRING(v);
        const Py_ssize_t n = PyBytes_GET_SIZE(v);
        const uint64_t h = table.hash(p, n);
        if (table.find(h, p, n) >= 0) {
            continue;
        }
        if (table.add(h, p, n) < 0) {
            return nullptr;
        }
        ++adds;
    }
    return PyLong_FromSsize_t(adds);
}

PyMethodDef bulk_functions[] = {
    {"encode", as_cfunction(guarded<bulk_encode>),
     METH_FASTCALL | METH_KEYWORDS,
     "encode($module, alphabet, symbols, /)\n--\n\n"
     "Registers each symbol in order, as alphabet.add_symbol does, and\n"
     "returns their indexes as an array('i').  A str is refused: pass its\n"
     "tokens."},
    {"lookup", as_cfunction(guarded<bulk_lookup>),
     METH_FASTCALL | METH_KEYWORDS,
     "lookup($module, alphabet, symbols, /, default=-1)\n--\n\n"
     "The index of each symbol, as alphabet.get_index gives it, with\n"
     "default for a symbol not registered, as an array('i'); registers\n"
     "nothing.  A str is refused: pass its tokens."},
    {"decode", as_cfunction(guarded<bulk_decode>),
     METH_FASTCALL | METH_KEYWORDS,
     "decode($module, alphabet, indexes, /, default=None)\n--\n\n"
     "The symbol at each index, as alphabet.get_symbol gives it, with\n"
     "default for an index out of range, as a list."},
    {"_fast_paths", bulk_fast_paths, METH_NOARGS,
     "Which fast paths are on, and how many items each has answered."},
    {"_str_window", as_cfunction(bulk_str_window),
     METH_FASTCALL | METH_KEYWORDS,
     "How encode's and lookup's window is chosen; sets it when given."},
    {"_value_table_adds", bulk_value_table_adds, METH_O,
     "_value_table_adds(values)\n--\n\nHow many of the bytes in values a "
     "call's table takes in as new (for the tests)."},
    {"_value_hash", bulk_value_hash, METH_O,
     "The hash of an Arrow value with these bytes in a call's table."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot bulk_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The state above is process-wide, as the core module's is.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

constinit PyModuleDef bulk_module = module_definition(
    "mirel._bulk",
    "Bulk encode, lookup and decode for mirel.alphabet.Alphabet.",
    bulk_functions, bulk_slots);

}  // namespace

}  // namespace mirel::bulk

// The runtime finds the entry point of a module named _bulk by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
PyMODINIT_FUNC PyInit__bulk(void)
{
    return PyModuleDef_Init(&mirel::bulk::bulk_module);
}
