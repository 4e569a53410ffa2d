// The Alphabet type: construction, collection, attributes, registration and
// lookup, text form, equality and state transfer.
//
// Re-entrancy: hashing or comparing a symbol, converting a value with its
// __int__, formatting, comparing another object's attributes and releasing
// a container can all run Python code that changes this very alphabet.  So
// every operation holds its own reference to a container while it works on
// it, re-reads the fields it needs after any such call, and replaces a field
// by storing the new value before releasing the old one.
#include "alphabet.hpp"

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "binding.hpp"
#include "module.hpp"
#include "../common/definitions.hpp"
#include "../common/ref.hpp"
#include "probe_change_repair.hpp"
#include "setdefault_miscount.hpp"

namespace mirel {

namespace {

constexpr const char kNew[] = "mirel.alphabet.Alphabet.__new__";
constexpr const char kLengthGet[] = "mirel.alphabet.Alphabet.length.__get__";
constexpr const char kLengthSet[] = "mirel.alphabet.Alphabet.length.__set__";
constexpr const char kIndexesSet[] = "mirel.alphabet.Alphabet.indexes.__set__";
constexpr const char kSymbolsSet[] = "mirel.alphabet.Alphabet.symbols.__set__";
constexpr const char kRepr[] = "mirel.alphabet.Alphabet.__repr__";
constexpr const char kRichCmp[] = "mirel.alphabet.Alphabet.__richcmp__";

/// Fails with the runtime's own wording for an attribute of None.
[[gnu::cold]] PyObject* none_has_no(const char* attribute) noexcept
{
    PyErr_Format(PyExc_AttributeError,
                 "'NoneType' object has no attribute '%.30s'", attribute);
    return nullptr;
}

[[gnu::cold]] PyObject* failed(const char* where) noexcept
{
    add_traceback(where);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Construction and collection

PyObject* alphabet_new(PyTypeObject* type, PyObject* /*args*/,
                       PyObject* /*kwds*/) noexcept
{
    assert(!PyErr_Occurred());
    Ref op;
    if (PyType_HasFeature(type, Py_TPFLAGS_IS_ABSTRACT)) {
        // object's constructor refuses an abstract class with its message.
        op = Ref::steal(
            PyBaseObject_Type.tp_new(type, state.empty_tuple, nullptr));
    }
    else {
        op = Ref::steal(type->tp_alloc(type, 0));
    }
    if (!op) {
        return nullptr;
    }
    // None until the containers are made, so that a failure below finds the
    // fields as the collector and the destructor expect them.
    AlphabetRecord* self = as_record(op.get());
    self->indexes = Py_NewRef(Py_None);
    self->symbols = Py_NewRef(Py_None);
    self->length = 0;
    Ref indexes = Ref::steal(PyDict_New());
    if (!indexes) {
        return failed(kNew);
    }
    replace_field(self->indexes, std::move(indexes));
    Ref symbols = Ref::steal(PyList_New(0));
    if (!symbols) {
        return failed(kNew);
    }
    replace_field(self->symbols, std::move(symbols));
    return op.release();
}

void alphabet_dealloc(PyObject* op) noexcept
{
    PyTypeObject* type = Py_TYPE(op);
    if (type->tp_finalize != nullptr && !PyObject_GC_IsFinalized(op) &&
        type->tp_dealloc == alphabet_dealloc) {
        if (PyObject_CallFinalizerFromDealloc(op) != 0) {
            return;  // resurrected
        }
    }
    PyObject_GC_UnTrack(op);
    AlphabetRecord* self = as_record(op);
    // Each field is nulled before its release, which may run Python code.
    replace_field(self->indexes, Ref());
    replace_field(self->symbols, Ref());
    type->tp_free(op);
}

int alphabet_traverse(PyObject* op, visitproc visit, void* arg) noexcept
{
    AlphabetRecord* self = as_record(op);
    Py_VISIT(self->indexes);
    Py_VISIT(self->symbols);
    return 0;
}

int alphabet_clear(PyObject* op) noexcept
{
    AlphabetRecord* self = as_record(op);
    replace_field(self->indexes, Ref::newref(Py_None));
    replace_field(self->symbols, Ref::newref(Py_None));
    return 0;
}

// ---------------------------------------------------------------------------
// Attributes

PyObject* alphabet_get_length(PyObject* op, void*) noexcept
{
    assert(!PyErr_Occurred());
    PyObject* result = PyLong_FromLong(as_record(op)->length);
    if (result == nullptr) {
        return failed(kLengthGet);
    }
    return result;
}

int alphabet_set_length(PyObject* op, PyObject* value, void*) noexcept
{
    assert(!PyErr_Occurred());
    if (value == nullptr) {
        PyErr_SetString(PyExc_NotImplementedError, "__del__");
        return -1;
    }
    int32_t length;
    if (!to_int32(value, length)) {
        add_traceback(kLengthSet);
        return -1;
    }
    as_record(op)->length = length;
    return 0;
}

/// The setter of a container field: exactly `type` or None; deleting
/// stores None.
int set_container(PyObject*& field, PyObject* value, PyTypeObject* type,
                  const char* type_name, const char* where) noexcept
{
    if (value == nullptr) {
        replace_field(field, Ref::newref(Py_None));
        return 0;
    }
    if (!check_exact_type(value, type, type_name)) {
        add_traceback(where);
        return -1;
    }
    replace_field(field, Ref::newref(value));
    return 0;
}

PyObject* alphabet_get_indexes(PyObject* op, void*) noexcept
{
    assert(!PyErr_Occurred());
    return Py_NewRef(as_record(op)->indexes);
}

int alphabet_set_indexes(PyObject* op, PyObject* value, void*) noexcept
{
    assert(!PyErr_Occurred());
    return set_container(as_record(op)->indexes, value, &PyDict_Type, "dict",
                         kIndexesSet);
}

PyObject* alphabet_get_symbols(PyObject* op, void*) noexcept
{
    assert(!PyErr_Occurred());
    return Py_NewRef(as_record(op)->symbols);
}

int alphabet_set_symbols(PyObject* op, PyObject* value, void*) noexcept
{
    assert(!PyErr_Occurred());
    return set_container(as_record(op)->symbols, value, &PyList_Type, "list",
                         kSymbolsSet);
}

// ---------------------------------------------------------------------------
// Registration and lookup

/// Makes the cached candidate (see `ModuleState::candidate`) hold `length`;
/// false with an exception set when no int can be made.  Only while no pin
/// is up, since the int it replaces is released; never for a full
/// alphabet, so that a candidate that holds the length says it is not full.
[[gnu::noinline]] bool recache_candidate(int32_t length) noexcept
{
    assert(length != kMaxLength);
    Ref made = Ref::steal(PyLong_FromLong(length));
    if (!made) {
        return false;
    }
    replace_field(state.candidate, std::move(made));
    state.candidate_value = length;
    return true;
}

/// `offer_index` while an insertion further out has the cache pinned and it
/// holds another length: an int of its own, released afterwards.
[[gnu::noinline, gnu::cold]] int offer_own_index(PyObject* dict,
                                                 PyObject* symbol,
                                                 int32_t length,
                                                 PyObject** stored) noexcept
{
    Ref made = Ref::steal(PyLong_FromLong(length));
    if (!made) {
        return -1;
    }
    return set_default(dict, symbol, made.get(), stored);
}

/// Offers `length` as the index of `symbol` in `dict`, as `set_default`
/// does, with the cached candidate as the value.  The candidate is borrowed:
/// the symbol's hash and equality may run Python code that registers
/// elsewhere, and the pin raised meanwhile keeps such a registration from
/// replacing (and releasing) it.
inline int offer_index(PyObject* dict, PyObject* symbol, int32_t length,
                       PyObject** stored) noexcept
{
    if (state.candidate_value != length) [[unlikely]] {
        if (state.candidate_pins != 0) {
            return offer_own_index(dict, symbol, length, stored);
        }
        if (!recache_candidate(length)) {
            return -1;
        }
    }
    ++state.candidate_pins;
    int found = set_default(dict, symbol, state.candidate, stored);
    --state.candidate_pins;
    return found;
}

/// Makes room for one more item at the end of `list` without changing its
/// items, so that the append that follows a successful insertion cannot
/// fail.  Growing is an append and a truncation: neither runs Python code
/// (None is immortal), and the truncation never shrinks the storage.
bool reserve_one(PyObject* list) noexcept
{
    if (has_room_for_one(list)) [[likely]] {
        return true;
    }
    const Py_ssize_t size = PyList_GET_SIZE(list);
    if (PyList_Append(list, Py_None) < 0) {
        return false;
    }
    return PyList_SetSlice(list, size, size + 1, nullptr) == 0;
}

/// Takes back the key that a failing add_symbol inserted.  Reached only when
/// Python code run by the symbol's own hash or equality changed the alphabet
/// meanwhile, or when re-storing a moved index failed; the predictable
/// failures never insert.  The registration's error stays the one raised,
/// unless taking back raises too: then that one propagates, with the
/// registration's error as its context, so that nothing is swallowed.
[[gnu::cold]] void take_back(PyObject* dict, PyObject* symbol) noexcept
{
    Ref failure = Ref::steal(PyErr_GetRaisedException());
    PyObject* removed = nullptr;
    if (PyDict_Pop(dict, symbol, &removed) < 0) {
        Ref later = Ref::steal(PyErr_GetRaisedException());
        PyException_SetContext(later.get(), failure.release());  // steals
        PyErr_SetRaisedException(later.release());
        return;
    }
    // Released before the failure is raised again, since it may run Python
    // code; null when Python code run by the hash took the key out already.
    Ref::steal(removed).reset();
    PyErr_SetRaisedException(failure.release());
}

/// A symbol already present, its stored value read as `index`: registered
/// again when that equals the length.  `result`, the int to answer, is made
/// before anything changes, so a failure leaves the alphabet as it was.
[[gnu::always_inline]] inline PyObject* add_known_symbol(
    AlphabetRecord* self, PyObject* symbol, Ref result, int32_t index) noexcept
{
    if (index == self->length && !append_symbol(self, symbol, index)) {
        return nullptr;
    }
    return result.release();
}

/// A symbol already present whose stored value is no compact exact int: it
/// goes through the conversion, which may run its __int__, and the result is
/// an exact int.
[[gnu::noinline]] PyObject* add_known_symbol_slow(AlphabetRecord* self,
                                                  PyObject* symbol,
                                                  Ref stored) noexcept
{
    int32_t index;
    if (!to_int32(stored.get(), index)) {
        return nullptr;
    }
    Ref result = PyLong_CheckExact(stored.get())
                     ? std::move(stored)  // holds exactly `index`
                     : Ref::steal(PyLong_FromLong(index));
    if (!result) {
        return nullptr;
    }
    return add_known_symbol(self, symbol, std::move(result), index);
}

/// add_symbol when registering a new symbol cannot succeed as things stand
/// (`symbols` is None, or the alphabet is full): looks first, so that a
/// refused registration inserts nothing.  Returns false when the symbol's
/// hash changed the alphabet so that the registration may succeed after
/// all; otherwise true, with the result (or null) in `result`.
bool add_symbol_guarded(AlphabetRecord* self, PyObject* dict, PyObject* symbol,
                        PyObject*& result) noexcept
{
    const int32_t length = self->length;
    PyObject* const symbols = self->symbols;
    result = nullptr;
    PyObject* value;
    int found = PyDict_GetItemRef(dict, symbol, &value);
    if (found < 0) {
        return true;
    }
    if (found > 0) {
        result = add_known_symbol_slow(self, symbol, Ref::steal(value));
        return true;
    }
    if (self->length != length || self->symbols != symbols ||
        self->indexes != dict) {
        return false;
    }
    symbols == Py_None ? none_has_no_append() : alphabet_full();
    return true;
}

/// How often one add_symbol rebuilds a table (see `rebuild_str_only`) and
/// starts over before it gives up: the comparisons of a later attempt may
/// empty the dictionary again.
constexpr int kMaxRebuilds = 8;
int rebuilds = 0;  // of the add_symbol calls now running

/// How often a stale candidate is re-stored before the registration gives
/// up.  Storing hashes the symbol again; a hash that registers something
/// on every call would otherwise keep the length moving for ever.
constexpr int kMaxMoves = 8;

/// Stores the length the alphabet has now as the index of a symbol whose
/// candidate went stale while it was being inserted (Python code run by its
/// hash or equality, or another thread, registered symbols meanwhile).
/// Storing hashes the symbol again, which may move the length once more, so
/// it repeats until the length holds still, at most kMaxMoves times: then
/// RuntimeError, and the caller takes the key back, so that the alphabet
/// keeps only complete registrations.  Returns the int stored (its value in
/// `index`), or null with an exception set.
[[gnu::cold]] Ref move_to_length(AlphabetRecord* self, PyObject* dict,
                                 PyObject* symbol, int32_t& index) noexcept
{
    for (int moves = 0; moves < kMaxMoves; ++moves) {
        index = self->length;
        Ref stored = Ref::steal(PyLong_FromLong(index));
        const Py_ssize_t size = PyDict_GET_SIZE(dict);
        if (!stored || PyDict_SetItem(dict, symbol, stored.get()) < 0) {
            return Ref();
        }
        if (PyDict_GET_SIZE(dict) != size) [[unlikely]] {
            // Re-storing a key that is present leaves the size: the probe's
            // Python code changed the dictionary.
            const int rebuilt = rebuild_str_only(dict, symbol);
            if (rebuilt < 0) {
                return Ref();
            }
            if (rebuilt > 0) {
                continue;  // gone again: the next round inserts it anew
            }
        }
        if (self->length == index) {
            return stored;
        }
    }
    PyErr_SetString(PyExc_RuntimeError,
                    "add_symbol(): the alphabet changed on every attempt to "
                    "store the symbol (its __hash__ or __eq__ registers "
                    "symbols)");
    return Ref();
}

PyObject* add_symbol_again(PyObject* op, PyObject* symbol) noexcept;

/// The rest of add_symbol after an insertion of `symbol` under `length`
/// (the int `stored`) into `dict`, which held `size` keys before it.
[[gnu::always_inline]] inline PyObject* add_inserted_symbol(
    PyObject* op, PyObject* dict, PyObject* symbol, Ref stored, int32_t length,
    Py_ssize_t size) noexcept
{
    AlphabetRecord* self = as_record(op);
    const Py_ssize_t size_now = PyDict_GET_SIZE(dict);
    if (self->length != length || size_now != size + 1) [[unlikely]] {
        const int rebuilt = rebuild_str_only(dict, symbol);
        if (rebuilt < 0) {
            return nullptr;
        }
        if (rebuilt > 0) {
            return add_symbol_again(op, symbol);
        }
        Ref earlier = stored_meanwhile(dict, symbol, stored.get());
        if (earlier) {
            return add_known_symbol_slow(self, symbol, std::move(earlier));
        }
        if (PyErr_Occurred()) {
            return nullptr;
        }
    }
    int32_t index = length;
    if (self->length != length && self->indexes == dict) [[unlikely]] {
        // Symbols were registered while the hash ran, so the candidate now
        // belongs to another symbol: take the length of now instead.
        stored = move_to_length(self, dict, symbol, index);
        if (!stored) {
            take_back(dict, symbol);
            return nullptr;
        }
    }
    if (index == self->length && !append_symbol(self, symbol, index)) {
        // With the room reserved above the append cannot fail, unless Python
        // code run by the hash replaced `symbols` or filled it.
        take_back(dict, symbol);
        return nullptr;
    }
    return stored.release();
}

/// add_symbol from the insert-or-fetch's answer on (see `add_symbol_impl`).
[[gnu::always_inline]] inline PyObject* add_offered_symbol(
    PyObject* op, PyObject* dict, PyObject* symbol, int found,
    PyObject* stored_raw, int32_t length, Py_ssize_t size) noexcept
{
    if (found < 0) {
        return nullptr;
    }
    Ref stored = Ref::steal(not_null(stored_raw));
    if (found > 0) [[likely]] {
        int32_t index;
        if (PyLong_CheckExact(stored.get()) &&
            read_compact(stored.get(), index)) [[likely]] {
            return add_known_symbol(as_record(op), symbol, std::move(stored),
                                    index);
        }
        return add_known_symbol_slow(as_record(op), symbol, std::move(stored));
    }
    return add_inserted_symbol(op, dict, symbol, std::move(stored), length,
                               size);
}

/// add_symbol when the cached candidate does not hold the length, or when
/// registering a new symbol cannot succeed as things stand (`symbols` is
/// None, or the alphabet is full).
[[gnu::noinline]] PyObject* add_symbol_other(PyObject* op, PyObject* dict,
                                             PyObject* symbol) noexcept
{
    AlphabetRecord* self = as_record(op);
    if (self->symbols == Py_None || self->length == kMaxLength) {
        PyObject* result;
        if (add_symbol_guarded(self, dict, symbol, result)) {
            return result;
        }
        if (self->symbols == Py_None) {
            // Changed, and back again, while the look ran: still refused.
            return none_has_no_append();
        }
        if (self->length == kMaxLength) {
            return alphabet_full();
        }
    }
    if (!reserve_one(self->symbols)) {
        return nullptr;
    }
    const int32_t length = self->length;
    const Py_ssize_t size = PyDict_GET_SIZE(dict);
    PyObject* stored_raw;
    const int found = offer_index(dict, symbol, length, &stored_raw);
    return add_offered_symbol(op, dict, symbol, found, stored_raw, length,
                              size);
}

/// add_symbol's usual call: the cached candidate holds the length, which
/// also says that the alphabet is not full (it is never made for a full
/// one), and `symbols` is a list.  Everything else goes out of line.
[[gnu::always_inline]] inline PyObject* add_symbol_impl(
    PyObject* op, PyObject* symbol) noexcept
{
    AlphabetRecord* self = as_record(op);
    if (self->indexes == Py_None) {
        return none_has_no("setdefault");
    }
    // Our own reference: hashing and comparing the symbol may replace
    // `indexes` while the dictionary is in use.
    Ref dict = Ref::newref_nonnull(self->indexes);
    PyObject* const symbols = self->symbols;
    const int32_t length = self->length;
    if (symbols == Py_None || length != state.candidate_value) [[unlikely]] {
        if (symbols == Py_None || length == kMaxLength ||
            state.candidate_pins != 0) {
            return add_symbol_other(op, dict.get(), symbol);
        }
        // The usual call after a registration: its int went to the
        // dictionary, and the next length needs one of its own.
        if (!recache_candidate(length)) {
            return nullptr;
        }
    }
    // Making room runs no Python code: `length` and the candidate hold.
    if (!reserve_one(symbols)) {
        return nullptr;
    }
    const Py_ssize_t size = PyDict_GET_SIZE(dict.get());
    // The candidate is borrowed, and pinned meanwhile (see `offer_index`).
    // While pinned it is never replaced, so afterwards it still tells the
    // length it was offered for: read from it, `length` need not be kept
    // across the call, which leaves the usual call fewer registers to save.
    PyObject* stored_raw;
    ++state.candidate_pins;
    const int found =
        set_default(dict.get(), symbol, state.candidate, &stored_raw);
    --state.candidate_pins;
    return add_offered_symbol(op, dict.get(), symbol, found, stored_raw,
                              state.candidate_value, size);
}

/// add_symbol from the start, after `rebuild_str_only` took the symbol's
/// entry out of a table it mended; at most kMaxRebuilds times in a row.
[[gnu::noinline, gnu::cold]] PyObject* add_symbol_again(
    PyObject* op, PyObject* symbol) noexcept
{
    if (rebuilds == kMaxRebuilds) {
        PyErr_SetString(PyExc_RuntimeError,
                        "add_symbol(): the dictionary was emptied on every "
                        "attempt to store the symbol (a comparison empties "
                        "it)");
        return nullptr;
    }
    ++rebuilds;
    PyObject* result = add_symbol_impl(op, symbol);
    --rebuilds;
    return result;
}

PyObject* get_index_impl(PyObject* op, PyObject* symbol) noexcept
{
    AlphabetRecord* self = as_record(op);
    if (self->indexes == Py_None) {
        return none_has_no("get");
    }
    Ref dict = Ref::newref_nonnull(self->indexes);
    PyObject* value;
    int found = PyDict_GetItemRef(dict.get(), symbol, &value);
    if (found > 0) [[likely]] {
        return not_null(value);
    }
    if (found < 0) {
        return nullptr;
    }
    return Py_NewRef(state.minus_one);
}

PyObject* get_symbol_impl(PyObject* op, int32_t index) noexcept
{
    // Read after the conversion, whose __int__ may have changed the fields.
    return symbol_at(op, index);
}

// ---------------------------------------------------------------------------
// Text form, equality and state transfer

PyObject* alphabet_repr(PyObject* op) noexcept
{
    assert(!PyErr_Occurred());
    AlphabetRecord* self = as_record(op);
    Ref length = Ref::steal(PyLong_FromLong(self->length));
    if (!length) {
        return failed(kRepr);
    }
    // Held for the whole call: formatting runs the symbols' own reprs.
    Ref indexes = Ref::newref(self->indexes);
    Ref symbols = Ref::newref(self->symbols);
    PyObject* args[] = {nullptr, state.repr_template, length.get(),
                        indexes.get(), symbols.get()};
    PyObject* text = PyObject_VectorcallMethod(
        state.format, args + 1, 4 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    if (text == nullptr) {
        return failed(kRepr);
    }
    return text;
}

PyObject* getstate_impl(PyObject* op) noexcept
{
    AlphabetRecord* self = as_record(op);
    Ref length = Ref::steal(PyLong_FromLong(self->length));
    if (!length) {
        return nullptr;
    }
    PyObject* result = PyTuple_New(3);
    if (result == nullptr) {
        return nullptr;
    }
    PyTuple_SET_ITEM(result, 0, length.release());
    PyTuple_SET_ITEM(result, 1, Py_NewRef(self->indexes));
    PyTuple_SET_ITEM(result, 2, Py_NewRef(self->symbols));
    return result;
}

PyObject* setstate_impl(PyObject* op, PyObject* given) noexcept
{
    // Everything is checked before any field changes, so that a bad state
    // leaves the alphabet exactly as it was.
    Ref items[3];
    if (!unpack(given, items, 3)) {
        return nullptr;
    }
    int32_t length;
    if (!to_int32(items[0].get(), length)) {
        return nullptr;
    }
    if (!check_exact_type(items[1].get(), &PyDict_Type, "dict") ||
        !check_exact_type(items[2].get(), &PyList_Type, "list")) {
        return nullptr;
    }
    // All three fields take their new values before either old container is
    // released, so that a destructor run by the release sees the complete new
    // state, and whatever it changes stays changed.
    AlphabetRecord* self = as_record(op);
    self->length = length;
    Ref old_indexes = exchange_field(self->indexes, std::move(items[1]));
    Ref old_symbols = exchange_field(self->symbols, std::move(items[2]));
    old_indexes.reset();
    old_symbols.reset();
    Py_RETURN_NONE;
}

/// One step of the equality test: our `field` == `other.<name>`.
Ref compare_field(PyObject* field_owner, PyObject* AlphabetRecord::* field,
                  PyObject* other, PyObject* name) noexcept
{
    Ref theirs = get_attr(other, name);
    if (!theirs) {
        return Ref();
    }
    // Read after the lookup, which may have run Python code.
    Ref mine = Ref::newref(as_record(field_owner)->*field);
    return Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
}

PyObject* is_equal_impl(PyObject* op, PyObject* other) noexcept
{
    // The three comparisons are joined as `and` joins operands: the first
    // false result is the answer, and later attributes are not read.
    Ref mine = Ref::steal(PyLong_FromLong(as_record(op)->length));
    if (!mine) {
        return nullptr;
    }
    Ref theirs = get_attr(other, state.length);
    if (!theirs) {
        return nullptr;
    }
    Ref result =
        Ref::steal(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
    if (!result) {
        return nullptr;
    }
    PyObject* AlphabetRecord::* const fields[] = {&AlphabetRecord::indexes,
                                                  &AlphabetRecord::symbols};
    PyObject* const names[] = {state.indexes, state.symbols};
    for (int i = 0; i < 2; ++i) {
        int is_true = truth(result.get());
        if (is_true < 0) {
            return nullptr;
        }
        if (!is_true) {
            return result.release();
        }
        result = compare_field(op, fields[i], other, names[i]);
        if (!result) {
            return nullptr;
        }
    }
    return result.release();
}

PyObject* alphabet_richcompare(PyObject* op, PyObject* other,
                               int opid) noexcept
{
    assert(!PyErr_Occurred());
    if (opid == Py_EQ || opid == Py_NE) {
        // Looked up by name on the instance, so that a subclass's own
        // __is_equal__ decides.  `op` is kept alive around the call.
        Ref keep = Ref::newref(op);
        PyObject* args[] = {nullptr, op, other};
        Ref result = Ref::steal(PyObject_VectorcallMethod(
            state.is_equal_name, args + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET,
            nullptr));
        if (!result) {
            return failed(kRichCmp);
        }
        if (opid == Py_EQ) {
            return result.release();
        }
        int is_true = truth(result.get());
        if (is_true < 0) {
            return failed(kRichCmp);
        }
        return bool_result(!is_true);
    }
    // Alphabets have no order.  Without assertions the answer is None, not
    // NotImplemented, so no reflected operation is tried.
    if (state.assertions) {
        raise_builtin(state.assertion_error);
        return failed(kRichCmp);
    }
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Tables and the type object

// The binders of this type's methods.
template <const MethodRow& Row, auto Impl>
using OneArgMethod = OneArg<&AlphabetType, Row, Impl>;
template <const MethodRow& Row, NoArgsImpl Impl>
using NoArgsMethod = NoArgs<&AlphabetType, Row, Impl>;

// The public methods (see `MethodRow`).  A binder names its own row, so the
// index in each row is that row's position (checked below), and the bound
// is given because a row cannot be named in an array without one.
constexpr std::size_t kMethodCount = 6;
constexpr MethodRow kMethods[kMethodCount] = {
    {"get_symbol", "Alphabet.get_symbol", "(self, index)", &state.index,
     entries<OneArgMethod<kMethods[0], get_symbol_impl>>},
    {"get_index", "Alphabet.get_index", "(self, symbol)", &state.symbol,
     entries<OneArgMethod<kMethods[1], get_index_impl>>},
    {"add_symbol", "Alphabet.add_symbol", "(self, symbol)", &state.symbol,
     entries<OneArgMethod<kMethods[2], add_symbol_impl>>},
    {kGetStateName, "Alphabet.__getstate__", "(self)", nullptr,
     entries<NoArgsMethod<kMethods[3], getstate_impl>>},
    {"__setstate__", "Alphabet.__setstate__", "(self, state)", &state.state,
     entries<OneArgMethod<kMethods[4], setstate_impl>>},
    {kIsEqualName, "Alphabet.__is_equal__", "(self, other)", &state.other,
     entries<OneArgMethod<kMethods[5], is_equal_impl>>},
};

constexpr bool rows_bind_themselves() noexcept
{
    for (const MethodRow& row : kMethods) {
        // A row left out of the initialiser is zero: it names no row.
        if (row.entry.row != &row) {
            return false;
        }
    }
    return true;
}
static_assert(rows_bind_themselves(),
              "every row is filled and its binder names that row");

/// The type's method table, one METH_FASTCALL | METH_KEYWORDS entry a method.
template <std::size_t... I>
std::array<PyMethodDef, kMethodCount + 1> make_method_table(
    std::index_sequence<I...>) noexcept
{
    return {{{kMethods[I].name, as_cfunction(kMethods[I].entry.fastcall),
              METH_FASTCALL | METH_KEYWORDS, nullptr}...,
             {nullptr, nullptr, 0, nullptr}}};
}

std::array<PyMethodDef, kMethodCount + 1> method_table =
    make_method_table(std::make_index_sequence<kMethodCount>());

PyGetSetDef alphabet_getset[] = {
    {"length", alphabet_get_length, alphabet_set_length, nullptr, nullptr},
    {"indexes", alphabet_get_indexes, alphabet_set_indexes, nullptr, nullptr},
    {"symbols", alphabet_get_symbols, alphabet_set_symbols, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

std::span<const MethodRow> alphabet_methods() noexcept
{
    return kMethods;
}

MIREL_STATIC_TYPES_BEGIN
PyTypeObject AlphabetType = {
    MIREL_TYPE_HEAD("mirel.alphabet.Alphabet"),
    .tp_basicsize = sizeof(AlphabetRecord),
    .tp_dealloc = alphabet_dealloc,
    .tp_repr = alphabet_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = alphabet_traverse,
    .tp_clear = alphabet_clear,
    .tp_richcompare = alphabet_richcompare,
    .tp_methods = method_table.data(),
    .tp_getset = alphabet_getset,
    .tp_new = alphabet_new,
};
MIREL_STATIC_TYPES_END

}  // namespace mirel
