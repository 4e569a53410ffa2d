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
// still goes to the method.  The look itself is the runtime's own
// (_PyDict_GetItem_KnownHash); only the question "does this table hold str
// keys only" is answered here, from the kind byte of the table's head.
//
// That byte is the runtime's private business: the public headers keep
// PyDictKeysObject opaque.  `DictKeysHead` mirrors the start of its layout
// in CPython 3.13 with the GIL.  The module's initialisation reads it only
// where the runtime's public API proves the memory is there (a dictionary
// of the size the public struct says, whose __sizeof__ counts a table at
// least as long as the head), checks that it reads as expected on tables
// of each kind, and leaves the path off when anything is unexpected or
// cannot be checked.
//
// Dict watchers (PyDict_AddWatcher) do not matter here: they are told of
// changes to a dictionary, never of lookups, so the look runs none of them.
#ifndef MIREL_BULK_STRPEEK_HPP
#define MIREL_BULK_STRPEEK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/record.hpp"

namespace mirel::bulk {

/// The runtime's keys table head; the table's slots (`dk_indices`) follow
/// it, then its entries.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;         ///< the table has 2**dk_log2_size slots
    uint8_t dk_log2_index_bytes;  ///< the slots take 2**this bytes in all
    uint8_t dk_kind;  ///< 0: any keys; 1: str keys only; 2: split (shared)
    uint32_t dk_version;
    Py_ssize_t dk_usable;    ///< entries left before the table grows
    Py_ssize_t dk_nentries;  ///< entries used, live or deleted
};

/// An entry of a table of str keys only.
struct StrEntry {
    PyObject* me_key;
    PyObject* me_value;
};

inline constexpr uint8_t kStrKeysOnly = 1;

/// Set by the initialisation once the kind byte has been checked.
extern bool str_peek_enabled;

/// Set by the initialisation once the whole head, and the runtime's own
/// accounting of the slots and entries after it, have been checked: the
/// window of StrTable may then read slots and entries.
extern bool str_window_enabled;

/// Checks the mirror and sets the two flags above; 0, or -1 with an
/// exception set when an object of the check could not be made.
int check_str_peek() noexcept;

inline const DictKeysHead* keys_of(PyObject* dict) noexcept
{
    return reinterpret_cast<const DictKeysHead*>(
        reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

enum class Peek : uint8_t {
    found,    ///< `index` holds the stored index (an exact, compact int)
    absent,   ///< the symbol is not registered
    unknown,  ///< no sure answer: ask the method
};

/// How far ahead of the item in turn the window works, in items: each
/// step's memory should have arrived by the time the next step, or the
/// item's own look, reads it.
inline constexpr Py_ssize_t kAheadObject = 24;  ///< the str object's head
inline constexpr Py_ssize_t kAheadSlot = 16;    ///< hash; the first slot
inline constexpr Py_ssize_t kAheadEntry = 10;   ///< the slot's entry
inline constexpr Py_ssize_t kAheadKey = 4;      ///< its key and value

/// An alphabet's dictionary as the bulk loops see it between two points
/// where Python code may run.
///
/// Only Python code can change the dictionary or replace it (the loops
/// hold the GIL and let other threads run only at their signal checks), so
/// what `refresh()` reads holds until the loop next calls a method, makes
/// room for its output or checks for signals; the loop calls `refresh()`
/// again after each of those (`stale()`).  Nothing here runs Python code:
/// hashing an exact str runs the str's own hash, the runtime's lookup of
/// one in a table of str keys compares by identity and characters.
///
/// The window (`ahead`) asks the processor for what the runtime's lookup
/// of an upcoming str will read: its hash (computed here, as the lookup
/// would), the table's first slot for it, the entry that slot names, and
/// that entry's key and value.  A prefetch cannot fault, whatever the
/// address; the window's reads (a slot, an entry) stay inside the bounds
/// that the checked head gives and only feed the prefetches, so a table
/// that changed can only make the hints useless.  Every answer still comes
/// from the runtime's lookup.  Items that are not exact str are never
/// touched before their turn: their hash may be Python code.
class StrTable {
public:
    /// Marks what was read as out of date: Python code may have run.
    void stale() noexcept { fresh_ = false; }

    /// Reads `alphabet`'s dictionary again when Python code may have run
    /// since it was last read.
    [[gnu::always_inline]] void update(PyObject* alphabet) noexcept
    {
        if (!fresh_) [[unlikely]] {
            refresh(alphabet);
        }
    }

    /// Looks `symbol` up when that provably runs no Python code and tells
    /// what it found (after `update()`).
    [[gnu::always_inline]] Peek peek(PyObject* symbol,
                                     int32_t& index) const noexcept
    {
        if (dict_ == nullptr || !PyUnicode_CheckExact(symbol)) {
            // A table that may hold keys whose __eq__ is Python code, or
            // the record's None (the method raises); a str subclass may
            // hash and compare in Python.
            return Peek::unknown;
        }
        Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(symbol)->hash;
        if (hash == -1) [[unlikely]] {
            // Not cached yet: the str's own hash, which cannot fail.
            hash = PyObject_Hash(symbol);
        }
        // Borrowed, and safe so: nothing runs before it is read.  A miss in
        // a table of str keys sets no error (there is nothing that could
        // fail).
        PyObject* value = _PyDict_GetItem_KnownHash(dict_, symbol, hash);
        if (value == nullptr) {
            return Peek::absent;
        }
        if (!PyLong_CheckExact(value) ||
            !PyUnstable_Long_IsCompact(
                reinterpret_cast<PyLongObject*>(value))) {
            // The method's conversion may run __int__ or raise.
            return Peek::unknown;
        }
        // A compact int has at most one 30-bit digit: it always fits.
        index = static_cast<int32_t>(PyUnstable_Long_CompactValue(
            reinterpret_cast<PyLongObject*>(value)));
        return Peek::found;
    }

    /// The window's work before item `k` of `items`, of which there are
    /// `n` (a list's or tuple's own, read after the last Python code ran),
    /// after `update()`.
    [[gnu::always_inline]] void ahead(PyObject* const* items, Py_ssize_t k,
                                      Py_ssize_t n) noexcept
    {
        if (k + kAheadObject < n) {
            __builtin_prefetch(items[k + kAheadObject]);
        }
        if (entries_ == nullptr) {
            return;
        }
        Py_hash_t hash;
        if (k + kAheadSlot < n &&
            (hash = hash_of(items[k + kAheadSlot], true)) != -1) {
            __builtin_prefetch(slots_ + ((static_cast<size_t>(hash) & mask_)
                                         << slot_shift_));
        }
        if (k + kAheadEntry < n &&
            (hash = hash_of(items[k + kAheadEntry], false)) != -1) {
            const Py_ssize_t ix = slot(hash);
            if (ix >= 0) {
                __builtin_prefetch(entries_ + ix);
            }
        }
        PyObject* item;
        if (k + kAheadKey < n &&
            (hash = hash_of(item = items[k + kAheadKey], false)) != -1) {
            const Py_ssize_t ix = slot(hash);
            if (ix >= 0) {
                const StrEntry& e = entries_[ix];
                if (e.me_key != item) {
                    // Compared by hash, length, kind, then characters.
                    __builtin_prefetch(e.me_key);
                    __builtin_prefetch(reinterpret_cast<const char*>(
                                           e.me_key) +
                                       sizeof(PyASCIIObject));
                }
                __builtin_prefetch(e.me_value);
            }
        }
    }

private:
    [[gnu::cold]] void refresh(PyObject* alphabet) noexcept;

    /// The cached hash of `item` when it is an exact str (computing it
    /// first with `compute`), else -1.
    [[gnu::always_inline]] static Py_hash_t hash_of(PyObject* item,
                                                    bool compute) noexcept
    {
        if (!PyUnicode_CheckExact(item)) {
            return -1;
        }
        const Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(item)->hash;
        if (hash == -1 && compute) {
            return PyObject_Hash(item);
        }
        return hash;
    }

    /// The entry that the first slot for `hash` names, when it is one the
    /// table holds; else -1.
    [[gnu::always_inline]] Py_ssize_t slot(Py_hash_t hash) const noexcept
    {
        const size_t i = static_cast<size_t>(hash) & mask_;
        int64_t ix;
        switch (slot_shift_) {
            case 0:
                ix = reinterpret_cast<const int8_t*>(slots_)[i];
                break;
            case 1:
                ix = reinterpret_cast<const int16_t*>(slots_)[i];
                break;
            case 2:
                ix = reinterpret_cast<const int32_t*>(slots_)[i];
                break;
            default:
                ix = reinterpret_cast<const int64_t*>(slots_)[i];
                break;
        }
        return ix < nentries_ ? static_cast<Py_ssize_t>(ix) : -1;
    }

    PyObject* dict_ = nullptr;  ///< exact, of str keys only; else null
    /// The window's view of `dict_`'s table; null entries: no window.
    const char* slots_ = nullptr;
    const StrEntry* entries_ = nullptr;
    size_t mask_ = 0;           ///< slots - 1
    unsigned slot_shift_ = 0;   ///< log2 of a slot's bytes
    Py_ssize_t nentries_ = 0;   ///< entries that may be read
    bool fresh_ = false;
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STRPEEK_HPP
