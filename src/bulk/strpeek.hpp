// A look into an alphabet's dictionary that provably runs no Python code,
// for the commonest item: an exact str in a table that holds only str keys.
//
// Registering a symbol already known, or looking one up, costs most of its
// time in the method call and in the runtime's insert-or-fetch.  For an
// exact str that is pure waste: its hash is cached in the object (computing
// it runs no Python code), and in a table whose keys are all exact str the
// runtime compares keys by identity and then by their characters, never
// through __eq__.  Such a look is invisible to Python code, so answering
// from it gives exactly what the per-item method gives, and everything else
// still goes to the method.
//
// Which kind of table a dictionary has is the runtime's private business:
// the public headers keep PyDictKeysObject opaque.  `DictKeysHead` mirrors
// the start of its layout in CPython 3.13 with the GIL; the module's
// initialisation checks the mirror on dictionaries of each kind and, when
// any answer is off (another runtime, another layout), turns this path off
// for good, so that every item goes to the method.
//
// The look itself is the runtime's probe of a table of str keys, done here
// (`probe_str`) rather than through _PyDict_GetItem_KnownHash: the calls
// and checks around the runtime's probe cost more than the probe, two
// thirds of a hit's instructions.  This probe is checked too, against the
// runtime's own lookups on tables of each slot width it handles (one and
// two bytes at initialisation, four bytes when such a table is first met),
// and the runtime's function serves every table it disagrees on.
//
// Dict watchers (PyDict_AddWatcher) do not matter here: they are told of
// changes to a dictionary, never of lookups, so the look runs none of them.
#ifndef MIREL_BULK_STRPEEK_HPP
#define MIREL_BULK_STRPEEK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>

#include "../common/record.hpp"

namespace mirel::bulk {

/// The head of the runtime's keys table; its slots (`dk_indices`) follow
/// it, then its entries.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;         ///< the table has 2**dk_log2_size slots
    uint8_t dk_log2_index_bytes;  ///< the slots take 2**this bytes
    uint8_t dk_kind;  ///< 0: any keys; 1: str keys only; 2: split (shared)
    uint32_t dk_version;
    Py_ssize_t dk_usable;
    Py_ssize_t dk_nentries;  ///< entries used, live or deleted
};

/// An entry of a table of str keys only.
struct StrEntry {
    PyObject* me_key;
    PyObject* me_value;
};

inline constexpr uint8_t kStrKeysOnly = 1;

/// Set by the initialisation once the mirror above has been checked.
extern bool str_peek_enabled;

/// Set by the initialisation once `probe_str` has been checked on tables
/// of one- and two-byte slots.
extern bool str_probe_enabled;

/// Whether `probe_str` agrees with the runtime on tables of four-byte
/// slots, checked the first time such a table is met (making one costs
/// 22000 insertions, which an import of the module should not pay): 0 not
/// yet known, 1 yes, -1 no.
extern int8_t wide_probe_state;

/// Checks `probe_str` on a table of four-byte slots and sets
/// `wide_probe_state`; true when it agrees.  Sets no exception: a check
/// that runs out of memory counts as a disagreement.
[[gnu::cold]] bool check_wide_probe() noexcept;

inline const DictKeysHead* keys_of(PyObject* dict) noexcept
{
    return reinterpret_cast<const DictKeysHead*>(
        reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

/// The kind byte of `dict`'s keys table (an exact dict).
inline uint8_t keys_kind(PyObject* dict) noexcept
{
    return keys_of(dict)->dk_kind;
}

/// The runtime's comparison of two str keys with equal hashes: by length,
/// kind and characters.
inline bool str_equal(PyObject* a, PyObject* b) noexcept
{
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (PyUnicode_GET_LENGTH(b) != n) {
        return false;
    }
    const int kind = PyUnicode_KIND(a);
    if (PyUnicode_KIND(b) != kind) {
        return false;
    }
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(n) * static_cast<size_t>(kind)) ==
           0;
}

/// The value stored for the exact str `key` in a table of str keys only
/// whose slots are `Slot`s, or null: the runtime's own probe sequence, each
/// key compared by identity, then by its cached hash and characters.
template <class Slot>
inline PyObject* probe_slots(const DictKeysHead* keys, PyObject* key,
                             Py_hash_t hash) noexcept
{
    const char* slots = reinterpret_cast<const char*>(keys + 1);
    const auto* entries = reinterpret_cast<const StrEntry*>(
        slots + (size_t{1} << keys->dk_log2_index_bytes));
    const size_t mask = (size_t{1} << keys->dk_log2_size) - 1;
    auto perturb = static_cast<size_t>(hash);
    size_t i = perturb & mask;
    for (;;) {
        Slot ix;
        std::memcpy(&ix, slots + i * sizeof(Slot), sizeof ix);
        if (ix >= 0) {
            const StrEntry& e = entries[ix];
            if (e.me_key == key ||
                (reinterpret_cast<PyASCIIObject*>(e.me_key)->hash == hash &&
                 str_equal(e.me_key, key))) {
                return e.me_value;
            }
        }
        else if (ix == -1) {  // an empty slot ends the probe
            return nullptr;
        }
        perturb >>= 5;
        i = (i * 5 + perturb + 1) & mask;
    }
}

/// `probe_slots` for the slot width of the table's size, as the runtime
/// chooses it, up to four bytes (tables of fewer than 2**32 slots).
inline PyObject* probe_any(const DictKeysHead* keys, PyObject* key,
                           Py_hash_t hash) noexcept
{
    const unsigned log2 = keys->dk_log2_size;
    if (log2 < 8) {
        return probe_slots<int8_t>(keys, key, hash);
    }
    if (log2 < 16) {
        return probe_slots<int16_t>(keys, key, hash);
    }
    return probe_slots<int32_t>(keys, key, hash);
}

/// `probe_any` where it has been checked, else the runtime's lookup.
inline PyObject* probe_str(PyObject* dict, PyObject* key,
                           Py_hash_t hash) noexcept
{
    const DictKeysHead* keys = keys_of(dict);
    const unsigned log2 = keys->dk_log2_size;
    if (log2 < 16 ||
        (log2 < 32 && (wide_probe_state > 0 ||
                       (wide_probe_state == 0 && check_wide_probe())))) {
        return probe_any(keys, key, hash);
    }
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

enum class Peek : uint8_t {
    found,    ///< `index` holds the stored index (an exact, compact int)
    absent,   ///< the symbol is not registered
    unknown,  ///< no sure answer: ask the method
};

/// Looks `symbol` up in `alphabet`'s dictionary when that provably runs no
/// Python code and tells what it found.
[[gnu::always_inline]] inline Peek peek_str(PyObject* alphabet,
                                            PyObject* symbol,
                                            int32_t& index) noexcept
{
    if (!PyUnicode_CheckExact(symbol)) {
        // A subclass may hash and compare in Python.
        return Peek::unknown;
    }
    PyObject* dict = as_record(alphabet)->indexes;
    if (!PyDict_CheckExact(dict) || keys_kind(dict) != kStrKeysOnly) {
        // None (the method raises), or a table that may hold keys whose
        // __eq__ is Python code.
        return Peek::unknown;
    }
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(symbol)->hash;
    if (hash == -1) [[unlikely]] {
        // Not cached yet: the str's own hash, which cannot fail.
        hash = PyObject_Hash(symbol);
    }
    // Borrowed, and safe so: nothing runs before it is read.  A miss in a
    // table of str keys sets no error (there is nothing that could fail).
    PyObject* value = str_probe_enabled
                          ? probe_str(dict, symbol, hash)
                          : _PyDict_GetItem_KnownHash(dict, symbol, hash);
    if (value == nullptr) {
        return Peek::absent;
    }
    if (!PyLong_CheckExact(value) ||
        !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value))) {
        // The method's conversion may run __int__ or raise.
        return Peek::unknown;
    }
    // A compact int has at most one 30-bit digit: it always fits.
    index = static_cast<int32_t>(
        PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value)));
    return Peek::found;
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STRPEEK_HPP
