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

/// The start of the runtime's keys table head.
struct DictKeysHead {
    Py_ssize_t dk_refcnt;
    uint8_t dk_log2_size;         ///< the table has 2**dk_log2_size slots
    uint8_t dk_log2_index_bytes;  ///< the slots take 2**this bytes in all
    uint8_t dk_kind;  ///< 0: any keys; 1: str keys only; 2: split (shared)
};

inline constexpr uint8_t kStrKeysOnly = 1;

/// Set by the initialisation once the mirror above has been checked.
extern bool str_peek_enabled;

/// Checks the mirror and sets `str_peek_enabled`; 0, or -1 with an
/// exception set when an object of the check could not be made.
int check_str_peek() noexcept;

/// The kind byte of `dict`'s keys table (an exact dict; only once the
/// check has passed).
inline uint8_t keys_kind(PyObject* dict) noexcept
{
    return reinterpret_cast<const DictKeysHead*>(
               reinterpret_cast<PyDictObject*>(dict)->ma_keys)
        ->dk_kind;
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
