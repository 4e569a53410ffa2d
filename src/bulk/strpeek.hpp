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
// Dict watchers (PyDict_AddWatcher) do not matter here: they are told of
// changes to a dictionary, never of lookups, so the look runs none of them.
#ifndef MIREL_BULK_STRPEEK_HPP
#define MIREL_BULK_STRPEEK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "record.hpp"

namespace mirel::bulk {

/// The head of the runtime's keys table, as far as the kind of its keys.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;
    uint8_t dk_log2_index_bytes;
    uint8_t dk_kind;  ///< 0: any keys; 1: str keys only; 2: split (shared)
};

inline constexpr uint8_t kStrKeysOnly = 1;

/// Set by the initialisation once the mirror above has been checked.
extern bool str_peek_enabled;

/// The kind byte of `dict`'s keys table (an exact dict).
inline uint8_t keys_kind(PyObject* dict) noexcept
{
    const auto* keys = reinterpret_cast<const DictKeysHead*>(
        reinterpret_cast<PyDictObject*>(dict)->ma_keys);
    return keys->dk_kind;
}

/// Checks the mirror against dictionaries whose kind is known, and sets
/// `str_peek_enabled`.  0, or -1 with an exception set when a probe could
/// not be made.
int check_str_peek() noexcept;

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
    PyObject* value = _PyDict_GetItem_KnownHash(dict, symbol, hash);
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
