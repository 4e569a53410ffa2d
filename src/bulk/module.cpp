// The module shell of mirel._bulk: its entry point, its initialisation and
// its function table.
//
// The functions work on alphabets of the core module mirel.alphabet, which
// the initialisation imports; from it they take the class and its own
// per-item function objects.  The instance record that decode reads is
// declared once, in common/record.hpp, for both modules.
#include <array>
#include <cstdio>
#include <cstring>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "functions.hpp"
#include "state.hpp"
#include "strpeek.hpp"

namespace mirel::bulk {

BulkState state;
bool str_peek_enabled = false;
bool str_probe_enabled = false;
int8_t wide_probe_state = 0;

namespace {

/// The probe's key number `i`: "k<i>", or for `wide` "\u0153<i>", which
/// takes two bytes a character, so that keys of two kinds meet.
PyObject* probe_key(long i, bool wide) noexcept
{
    std::array<char, 24> digits{};
    const int n = std::snprintf(digits.data(), digits.size(), "%ld", i);
    std::array<Py_UCS2, 25> text{};
    text[0] = wide ? 0x153 : 'k';
    for (int j = 0; j < n; ++j) {
        text[static_cast<size_t>(j) + 1] =
            static_cast<unsigned char>(digits[static_cast<size_t>(j)]);
    }
    // The runtime makes the narrowest str that holds the characters.
    return PyUnicode_FromKindAndData(PyUnicode_2BYTE_KIND, text.data(), n + 1);
}

/// Whether `probe_str` answers as the runtime does on a dictionary of
/// `count` str keys, in a table of at least 2**min_log2 slots: for every
/// `count / sampled`-th key, found by identity and through an equal copy,
/// and for as many strangers; key 1 is deleted first, so that the probe
/// steps over a deleted slot.  -1 with an exception set when an object of
/// the check could not be made.
int probe_agrees(long count, long sampled, unsigned min_log2) noexcept
{
    Ref dict = Ref::steal(PyDict_New());
    Ref keys = Ref::steal(PyList_New(0));
    if (!dict || !keys) {
        return -1;
    }
    for (long i = 0; i < count; ++i) {
        Ref key = Ref::steal(probe_key(i, i % 3 == 0));
        Ref value = Ref::steal(PyLong_FromLong(i));
        if (!key || !value ||
            PyDict_SetItem(dict.get(), key.get(), value.get()) < 0 ||
            PyList_Append(keys.get(), key.get()) < 0) {
            return -1;
        }
    }
    if (PyDict_DelItem(dict.get(), PyList_GET_ITEM(keys.get(), 1)) < 0) {
        return -1;
    }
    if (keys_kind(dict.get()) != kStrKeysOnly ||
        keys_of(dict.get())->dk_log2_size < min_log2) {
        return 0;
    }
    const long step = count / sampled > 0 ? count / sampled : 1;
    for (long i = 0; i < count; i += step) {
        PyObject* key = PyList_GET_ITEM(keys.get(), i);
        Ref copy = Ref::steal(probe_key(i, i % 3 == 0));
        Ref stranger = Ref::steal(probe_key(count + i, i % 3 == 0));
        if (!copy || !stranger) {
            return -1;
        }
        for (PyObject* probe : {key, copy.get(), stranger.get()}) {
            const Py_hash_t hash = PyObject_Hash(probe);
            if (hash == -1) {
                return -1;
            }
            PyObject* expected = PyDict_GetItemWithError(dict.get(), probe);
            if (expected == nullptr && PyErr_Occurred()) {
                return -1;
            }
            if (probe_any(keys_of(dict.get()), probe, hash) != expected) {
                return 0;
            }
        }
    }
    return 1;
}

}  // namespace

bool check_wide_probe() noexcept
{
    // Past 21845 keys a table has 2**17 slots of four bytes.
    const int agrees = probe_agrees(22000, 200, 16);
    if (agrees < 0) {
        // Out of memory: the runtime's lookup serves these tables from now
        // on, rather than a check retried on every later item.
        PyErr_Clear();
    }
    wide_probe_state = agrees > 0 ? 1 : -1;
    return agrees > 0;
}

int check_str_peek() noexcept
{
    str_peek_enabled = false;
    str_probe_enabled = false;
#if defined(Py_GIL_DISABLED) || PY_VERSION_HEX < 0x030D0000 || \
    PY_VERSION_HEX >= 0x030E0000
    // Another layout of the keys table, or lookups that take locks.
    return 0;
#else
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16)) {
        return 0;
    }
    // A dictionary of str keys reads 1, and 0 once an int key is in it.
    Ref dict = Ref::steal(PyDict_New());
    Ref key = Ref::steal(PyUnicode_FromString("probe"));
    if (!dict || !key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
        return -1;
    }
    const bool str_kind = keys_kind(dict.get()) == kStrKeysOnly;
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(dict.get(), zero.get(), Py_None) < 0) {
        return -1;
    }
    const bool general_kind = keys_kind(dict.get()) == 0;
    // An instance's __dict__ shares the keys of its class's instances.
    Ref cls = Ref::steal(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type),
                              "s()N", "Probe", PyDict_New()));
    Ref obj = cls ? Ref::steal(PyObject_CallNoArgs(cls.get())) : Ref();
    if (!obj || PyObject_SetAttr(obj.get(), key.get(), Py_None) < 0) {
        return -1;
    }
    Ref shared = Ref::steal(PyObject_GenericGetDict(obj.get(), nullptr));
    if (!shared) {
        return -1;
    }
    const bool split_kind =
        PyDict_CheckExact(shared.get()) && keys_kind(shared.get()) == 2;
    str_peek_enabled = str_kind && general_kind && split_kind;
    if (str_peek_enabled) {
        // Slots of one byte (up to 128 slots), then of two.
        const int small = probe_agrees(40, 40, 3);
        const int middle = small > 0 ? probe_agrees(3000, 300, 12) : small;
        if (middle < 0) {
            return -1;
        }
        str_probe_enabled = small > 0 && middle > 0;
    }
    return 0;
#endif
}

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

bool take_alphabet_type() noexcept
{
    Ref core = Ref::steal(PyImport_ImportModule("mirel.alphabet"));
    if (!core) {
        return false;
    }
    Ref type = Ref::steal(PyObject_GetAttrString(core.get(), "Alphabet"));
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
    Ref array = Ref::steal(PyImport_ImportModule("array"));
    if (!array) {
        return false;
    }
    Ref type = Ref::steal(PyObject_GetAttrString(array.get(), "array"));
    if (!type) {
        return false;
    }
    replace_field(state.array_type, std::move(type));
    return true;
}

int module_exec(PyObject* /*module*/) noexcept
{
    if (!take_alphabet_type() ||
        !take_method(state.add_symbol, "add_symbol") ||
        !take_method(state.get_index, "get_index") ||
        !take_method(state.get_symbol, "get_symbol") || !take_array_type() ||
        !intern(state.typecode, "i") ||
        !intern(state.frombytes, "frombytes") ||
        !intern(state.add_note, "add_note") ||
        !intern(state.default_name, "default") || check_str_peek() < 0) {
        return -1;
    }
    return 0;
}

/// A METH_FASTCALL | METH_KEYWORDS entry as the table's generic type; the
/// cast through void(*)() tells the compiler the change of type is meant.
template <PyCFunctionFastWithKeywords F>
PyCFunction fastcall() noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(F));
}

PyMethodDef bulk_functions[] = {
    {"encode", fastcall<bulk_encode>(), METH_FASTCALL | METH_KEYWORDS,
     "encode($module, alphabet, symbols, /)\n--\n\n"
     "Registers each symbol in order, as alphabet.add_symbol does, and\n"
     "returns their indexes as an array('i')."},
    {"lookup", fastcall<bulk_lookup>(), METH_FASTCALL | METH_KEYWORDS,
     "lookup($module, alphabet, symbols, /, default=-1)\n--\n\n"
     "The index of each symbol, as alphabet.get_index gives it, with\n"
     "default for a symbol not registered, as an array('i'); registers\n"
     "nothing."},
    {"decode", fastcall<bulk_decode>(), METH_FASTCALL | METH_KEYWORDS,
     "decode($module, alphabet, indexes, /, default=None)\n--\n\n"
     "The symbol at each index, as alphabet.get_symbol gives it, with\n"
     "default for an index out of range, as a list."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef_Slot bulk_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The state above is process-wide, as the core module's is.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

PyModuleDef bulk_module = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "mirel._bulk",
    .m_doc = "Bulk encode, lookup and decode for mirel.alphabet.Alphabet.",
    .m_size = 0,
    .m_methods = bulk_functions,
    .m_slots = bulk_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace mirel::bulk

// The runtime finds the entry point of a module named _bulk by this name.
// NOLINTNEXTLINE(bugprone-reserved-identifier)
PyMODINIT_FUNC PyInit__bulk(void)
{
    return PyModuleDef_Init(&mirel::bulk::bulk_module);
}
