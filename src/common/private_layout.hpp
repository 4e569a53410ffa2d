// What both modules know of the runtime beyond its public C API: every read
// of a private layout and every private call, in one place, and the one
// check at import that says which of the reads may be used.
//
// The public headers keep PyDictKeysObject opaque, yet the fast paths need
// three things of it: whether a dictionary's table holds str keys only (its
// kind byte), where its slots and entries lie (for the window of the bulk
// loops), and whether a watcher watches the dictionary (the low bits of its
// version tag).  `DictKeysHead` mirrors the head of the table as CPython
// 3.13 with the GIL lays it out.  `check_private_layout()` reads it only
// where the runtime's public API proves the memory is there (a dictionary
// of the size the public struct says, whose __sizeof__ counts a table at
// least as long as the head), checks that it reads as expected on tables of
// each kind, and leaves each flag of `private_layout` clear when anything is
// unexpected or cannot be checked: the code that uses a flag then takes the
// public way.  It is a compile-time no on any other runtime.
//
// The rest are fields of the runtime's non-limited structs that no function
// gives (a str's cached hash, a list's allocated room, a static type's
// dictionary before readying, a dict's count for the repair of the
// runtime's miscount) and three private calls, each a single line here so
// that a change of the runtime is met in one file.
//
// Each module links its own copy of this (a static library) and runs the
// check at its own import.
#ifndef MIREL_COMMON_PRIVATE_LAYOUT_HPP
#define MIREL_COMMON_PRIVATE_LAYOUT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace mirel {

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

inline constexpr uint8_t kAnyKeys = 0;
inline constexpr uint8_t kStrKeysOnly = 1;

/// Which private reads the check at import found sound.
struct PrivateLayout {
    /// The kind byte of a dictionary's table.
    bool dict_kind = false;
    /// The whole head, with the runtime's own accounting of the slots and
    /// entries after it: slots and entries may be read within its bounds.
    bool dict_table = false;
    /// The watcher bits of a dictionary's version tag (with `dict_table`).
    bool dict_watchers = false;
    /// The whole version tag of a dictionary, which each change of the
    /// dictionary renews (the Arrow loops tell a changed alphabet by it).
    bool dict_version = false;
    /// The runtime's order of slots in a table of str keys, which
    /// `StrTableView::find_ascii` follows from a value's bytes to the key
    /// the runtime's lookup of that value would find (with `dict_table`):
    /// an ASCII str hashes as its bytes do, and the probe ends where the
    /// runtime's lookup ends.
    bool dict_probe = false;
};

extern PrivateLayout private_layout;

/// Checks the mirror and sets the flags of `private_layout`; 0, or -1 with
/// an exception set when an object of the check could not be made.  Reads
/// no memory that the public API does not prove is there.
int check_private_layout() noexcept;

/// The entries the runtime gives a table of `size` slots.
constexpr size_t usable_entries(size_t size) noexcept
{
    return (size << 1) / 3;
}

/// The runtime's slot width for a table of 2**`log2` slots, as log2 of
/// its bytes: one byte a slot up to 2**7 slots, then two, four and eight.
constexpr unsigned slot_shift(unsigned log2) noexcept
{
    return log2 < 8 ? 0 : log2 < 16 ? 1 : log2 < 32 ? 2 : 3;
}

/// The head of an exact dict's table (only where `dict_kind` is set).
inline const DictKeysHead* keys_of(PyObject* dict) noexcept
{
    return reinterpret_cast<const DictKeysHead*>(
        reinterpret_cast<PyDictObject*>(dict)->ma_keys);
}

/// Whether an exact dict's table takes str keys only, as the runtime's
/// insertion and lookup tell it: a table of str keys, or a split one.  Yes
/// when the kind byte cannot be read: the callers mend or leave alone a
/// table that may be such a one, and a needless mending costs time only.
inline bool dict_takes_str_only(PyObject* dict) noexcept
{
    return !private_layout.dict_kind || keys_of(dict)->dk_kind != kAnyKeys;
}

/// The version tag follows the count of items (the public struct names it,
/// but as deprecated: its bits are the runtime's own business).
inline constexpr size_t kVersionTagOffset =
    offsetof(PyDictObject, ma_used) + sizeof(Py_ssize_t);
static_assert(offsetof(PyDictObject, ma_keys) ==
              kVersionTagOffset + sizeof(uint64_t));

/// The bits of `dict`'s version tag that name its watchers, one a watcher
/// (only where `dict_watchers` is set).
inline uint64_t watcher_bits(PyObject* dict) noexcept
{
    constexpr uint64_t kWatcherMask = 0xff;  // eight watchers at most
    uint64_t tag;
    std::memcpy(&tag, reinterpret_cast<const char*>(dict) + kVersionTagOffset,
                sizeof tag);
    return tag & kWatcherMask;
}

/// `dict`'s whole version tag (only where `dict_version` is set): drawn
/// from a counter of the interpreter at every change of the dictionary.
inline uint64_t version_tag(PyObject* dict) noexcept
{
    uint64_t tag;
    std::memcpy(&tag, reinterpret_cast<const char*>(dict) + kVersionTagOffset,
                sizeof tag);
    return tag;
}

/// Where an exact dict's table of str keys only lies, for a loop that asks
/// the processor ahead for what the runtime's lookup of a key will read;
/// empty unless `dict_table` is set and the head reads within its bounds.
/// Every read stays inside those bounds; they feed prefetches, and where
/// `dict_probe` is set they point `find_ascii` at a key, whose index the
/// caller then asks of the runtime's own lookup of that key.
struct StrTableView {
    const char* slots = nullptr;
    const StrEntry* entries = nullptr;
    uint64_t mask = 0;
    unsigned shift = 0;
    uint64_t nentries = 0;

    static StrTableView of(PyObject* dict) noexcept
    {
        if (!private_layout.dict_table || !PyDict_CheckExact(dict)) {
            return {};
        }
        return of_keys(keys_of(dict));
    }

    /// The view of `keys`, a dict's table head already read where the
    /// layout check allows it: empty unless the table holds str keys only
    /// and its head reads as the runtime makes them (slots below the size,
    /// entries below the count used).
    static StrTableView of_keys(const DictKeysHead* keys) noexcept
    {
        StrTableView v;
        const unsigned log2 = keys->dk_log2_size;
        if (keys->dk_kind != kStrKeysOnly || log2 >= 40 ||
            keys->dk_log2_index_bytes != log2 + slot_shift(log2) ||
            keys->dk_nentries < 0 ||
            static_cast<size_t>(keys->dk_nentries) >
                usable_entries(size_t{1} << log2)) {
            return v;
        }
        v.slots = reinterpret_cast<const char*>(keys + 1);
        v.entries = reinterpret_cast<const StrEntry*>(
            v.slots + (size_t{1} << keys->dk_log2_index_bytes));
        v.mask = (uint64_t{1} << log2) - 1;
        v.shift = slot_shift(log2);
        v.nentries = static_cast<uint64_t>(keys->dk_nentries);
        return v;
    }

    /// The first slot a key of `hash` is looked for in: inside the slots
    /// whatever the hash.
    [[gnu::always_inline]] const char* slot(Py_hash_t hash) const noexcept
    {
        return slots + ((static_cast<uint64_t>(hash) & mask) << shift);
    }

    /// The entry that slot names, or -1 (empty, deleted, or out of bounds).
    [[gnu::always_inline]] int64_t entry(Py_hash_t hash) const noexcept
    {
        const int64_t ix = index_at(slot(hash));
        return static_cast<uint64_t>(ix) < nentries ? ix : -1;
    }

    /// What a probe of `find_ascii` ended on (`pending`: a step of
    /// `step_ascii` that asked for the memory of the next).
    enum class Probe : uint8_t { found, absent, unsure, pending };

    /// A lookup of `find_ascii` under way, one memory read a step.
    struct Lookup {
        Py_hash_t hash = 0;
        uint64_t perturb = 0;
        uint64_t i = 0;               ///< the slot in turn
        const StrEntry* e = nullptr;  ///< the entry in turn, at `key`
        uint64_t tries = 0;
        enum class Next : uint8_t { slot, entry, key } next = Next::slot;
    };

    /// A lookup of the ASCII value hashed to `hash` as its str
    /// (`ascii_str_hash`), its first slot asked for.
    Lookup start_ascii(Py_hash_t hash) const noexcept
    {
        Lookup l;
        l.hash = hash;
        l.perturb = static_cast<uint64_t>(hash);
        l.i = l.perturb & mask;
        __builtin_prefetch(slots + (l.i << shift));
        return l;
    }

    /// Advances `l`, the lookup of the ASCII bytes `p`/`n`, by one read (a
    /// slot, an entry, a key): `pending` with the memory of the next read
    /// asked for, or how it ended, as `find_ascii` says.
    Probe step_ascii(Lookup& l, const char* p, Py_ssize_t n,
                     const StrEntry** entry) const noexcept
    {
        switch (l.next) {
            case Lookup::Next::slot: {
                const int64_t ix = index_at(slots + (l.i << shift));
                if (ix >= 0) {
                    if (static_cast<uint64_t>(ix) >= nentries) {
                        return Probe::unsure;
                    }
                    l.e = entries + ix;
                    __builtin_prefetch(l.e);
                    l.next = Lookup::Next::entry;
                    return Probe::pending;
                }
                if (ix == -1) {
                    return Probe::absent;
                }
                return ix == -2 ? next_slot(l) : Probe::unsure;
            }
            case Lookup::Next::entry: {
                PyObject* key = l.e->me_key;
                if (key == nullptr) {
                    return Probe::unsure;
                }
                __builtin_prefetch(key);
                __builtin_prefetch(l.e->me_value);
                l.next = Lookup::Next::key;
                return Probe::pending;
            }
            default: {
                const auto* head =
                    reinterpret_cast<const PyASCIIObject*>(l.e->me_key);
                if (head->hash == l.hash &&
                    PyUnicode_IS_COMPACT_ASCII(l.e->me_key) &&
                    head->length == n &&
                    std::memcmp(head + 1, p, static_cast<size_t>(n)) == 0) {
                    *entry = l.e;
                    return Probe::found;
                }
                return next_slot(l);
            }
        }
    }

    /// Looks up the ASCII bytes `p`/`n`, whose str's hash is `hash`
    /// (`ascii_str_hash`), as the runtime looks up an exact str in a table
    /// of str keys: the same sequence of slots, and a key is the one when
    /// its cached hash is `hash` and its characters are those bytes (the
    /// runtime's own equality of two str, of which one is ASCII).  Gives
    /// `found` with `*entry` set, `absent`, or `unsure` where the table
    /// reads as the runtime never leaves it: the caller then asks the
    /// runtime.  Only where `dict_probe` is set.
    Probe find_ascii(Py_hash_t hash, const char* p, Py_ssize_t n,
                     const StrEntry** entry) const noexcept
    {
        Lookup l = start_ascii(hash);
        Probe r;
        do {
            r = step_ascii(l, p, n, entry);
        } while (r == Probe::pending);
        return r;
    }

private:
    /// On to the runtime's next slot for `l`'s hash, asked for.  A table
    /// always keeps an empty slot; the bound only stops a lookup in a table
    /// that reads otherwise.
    Probe next_slot(Lookup& l) const noexcept
    {
        if (++l.tries > mask) {
            return Probe::unsure;
        }
        l.perturb >>= 5;
        l.i = (l.i * 5 + l.perturb + 1) & mask;
        __builtin_prefetch(slots + (l.i << shift));
        l.next = Lookup::Next::slot;
        return Probe::pending;
    }

    /// The raw index in the slot at `at`: an entry, -1 empty, -2 deleted.
    [[gnu::always_inline]] int64_t index_at(const char* at) const noexcept
    {
        int64_t ix;
        switch (shift) {
            case 0: {
                // A signed byte: the runtime marks an empty slot -1, one
                // whose key was deleted -2.
                uint8_t x;
                std::memcpy(&x, at, sizeof x);
                ix = static_cast<int64_t>(x ^ 0x80U) - 0x80;
                break;
            }
            case 1: {
                int16_t x;
                std::memcpy(&x, at, sizeof x);
                ix = x;
                break;
            }
            case 2: {
                int32_t x;
                std::memcpy(&x, at, sizeof x);
                ix = x;
                break;
            }
            default:
                std::memcpy(&ix, at, sizeof ix);
                break;
        }
        return ix;
    }
};

/// The hash an exact ASCII str of the `n` bytes at `p` has (only where
/// `dict_probe` is set): the runtime's hash of its characters' bytes, with
/// its two rules for the empty str and for -1.
inline Py_hash_t ascii_str_hash(const char* p, Py_ssize_t n) noexcept
{
    if (n == 0) {
        return 0;
    }
    static const PyHash_FuncDef* const kHash = PyHash_GetFuncDef();
    const Py_hash_t h = kHash->hash(p, n);
    return h == -1 ? -2 : h;
}

/// Whether the `n` bytes at `p` are all ASCII.
inline bool all_ascii(const char* p, Py_ssize_t n) noexcept
{
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    uint64_t bits = 0;
    Py_ssize_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, sizeof w);
        bits |= w;
    }
    for (; i < n; ++i) {
        bits |= static_cast<unsigned char>(p[i]);
    }
    return (bits & kHigh) == 0;
}

/// The value of `key`, an exact str whose hash is `hash`, in `dict`, a
/// table of str keys only: borrowed, or null when absent (and then no
/// error is set, since nothing can fail).  The runtime's own lookup.
inline PyObject* str_lookup(PyObject* dict, PyObject* key,
                            Py_hash_t hash) noexcept
{
    return _PyDict_GetItem_KnownHash(dict, key, hash);
}

/// The hash of `s`, an exact str: the one cached in the object, or the
/// str's own hash, which caches it, runs no Python code and cannot fail.
inline Py_hash_t str_hash(PyObject* s) noexcept
{
    Py_hash_t hash = reinterpret_cast<PyASCIIObject*>(s)->hash;
    if (hash == -1) [[unlikely]] {
        hash = PyObject_Hash(s);
    }
    return hash;
}

/// Where the characters of `s`, an exact str, begin when it is a compact
/// ASCII one: an address for a prefetch, which cannot fault whatever it is.
inline const void* str_after_head(const PyObject* s) noexcept
{
    return reinterpret_cast<const PyASCIIObject*>(s) + 1;
}

/// Whether `list` can take one more item without growing its storage.
inline bool has_room_for_one(PyObject* list) noexcept
{
    return PyList_GET_SIZE(list) <
           reinterpret_cast<PyListObject*>(list)->allocated;
}

/// The attribute `name` found in `type`'s MRO, borrowed, or null: reads
/// the dictionaries and runs no descriptor, so no Python code.
inline PyObject* type_lookup(PyTypeObject* type, PyObject* name) noexcept
{
    return _PyType_Lookup(type, name);
}

/// A new empty dict with room for `size` items before it first grows.
inline PyObject* dict_new_presized(Py_ssize_t size) noexcept
{
    return _PyDict_NewPresized(size);
}

/// The dictionary field of a static type, null until made: readying fills
/// a dictionary found there, which PyType_GetDict gives only afterwards.
inline PyObject*& static_type_dict(PyTypeObject* type) noexcept
{
    return type->tp_dict;
}

/// Puts the count of `dict`'s items right after the runtime miscounted it
/// (see setdefault_miscount.hpp).
inline void set_dict_count(PyObject* dict, Py_ssize_t count) noexcept
{
    reinterpret_cast<PyDictObject*>(dict)->ma_used = count;
}

}  // namespace mirel

#endif  // MIREL_COMMON_PRIVATE_LAYOUT_HPP
