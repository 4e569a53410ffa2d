// The Alphabet instance record: the one declaration of its layout, read by
// the core module that owns the type and by the bulk functions that serve
// items straight from it; and the two operations both make on it, reading
// the symbol at an index and the end of a registration (the new symbol's
// place in the list and the length past it).
//
// Invariant kept by add_symbol (and only by it: the attribute setters and
// __setstate__ may replace any field with anything of the right type):
// `length` equals the size of both containers, and indexes[symbols[i]] == i.
// Readers therefore trust none of it beyond the field types.
#ifndef MIREL_COMMON_RECORD_HPP
#define MIREL_COMMON_RECORD_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "private_layout.hpp"

namespace mirel {

struct AlphabetRecord {
    PyObject_HEAD int32_t
        length;         ///< count of symbols; the next new symbol's index
    PyObject* indexes;  ///< owned: exactly a dict, or None; never null live
    PyObject* symbols;  ///< owned: exactly a list, or None; never null live
};

inline AlphabetRecord* as_record(PyObject* op) noexcept
{
    return reinterpret_cast<AlphabetRecord*>(op);
}

/// symbol_at for an index below the length that the list cannot answer
/// directly: `symbols` is None, or shorter than `length` claims.
[[gnu::cold]] PyObject* symbol_at_other(PyObject* symbols,
                                        int32_t index) noexcept;

/// get_symbol's answer at `index`, an index already converted: None outside
/// 0 .. length - 1, else the list's item.  A list of None, or one shorter
/// than `length` claims, fails as subscripting it fails.  A new reference,
/// or null with an exception set.  Runs no Python code.
inline PyObject* symbol_at(PyObject* alphabet, int32_t index) noexcept
{
    const AlphabetRecord* self = as_record(alphabet);
    if (index < 0 || index >= self->length) {
        Py_RETURN_NONE;
    }
    PyObject* symbols = self->symbols;
    if (symbols != Py_None && index < PyList_GET_SIZE(symbols)) [[likely]] {
        return Py_NewRef(PyList_GET_ITEM(symbols, index));
    }
    return symbol_at_other(symbols, index);
}

/// The length of a full alphabet: the next one would not fit the 32-bit
/// count.
inline constexpr int32_t kMaxLength = std::numeric_limits<int32_t>::max();

/// Fails with OverflowError: the alphabet holds kMaxLength symbols.
[[gnu::cold]] PyObject* alphabet_full() noexcept;

/// Fails as appending to None fails.
[[gnu::cold]] PyObject* none_has_no_append() noexcept;

/// Appends `symbol` at position `index` (the current length) and takes the
/// length past it; false with an exception set when it cannot.  Runs no
/// Python code.  (Inline: it ends every registration, add_symbol's own and
/// encode's where it registers a str itself.)
inline bool append_symbol(AlphabetRecord* self, PyObject* symbol,
                          int32_t index) noexcept
{
    PyObject* symbols = self->symbols;
    if (symbols == Py_None) {
        none_has_no_append();
        return false;
    }
    if (index == kMaxLength) {
        alphabet_full();
        return false;
    }
    if (PyList_Append(symbols, symbol) < 0) {
        return false;
    }
    self->length = index + 1;
    return true;
}

/// Whether add_symbol grows the list before it looks its symbol up.  It
/// makes room for one more item first wherever an append may follow (a
/// list, an alphabet not full), so that nothing can fail after the
/// insertion, and it does so whether the symbol turns out new or known.
inline bool grows_list_first(const AlphabetRecord* self) noexcept
{
    PyObject* symbols = self->symbols;
    return symbols != Py_None && self->length != kMaxLength &&
           !has_room_for_one(symbols);
}

/// Whether `append_symbol` at the current length is sure to succeed with no
/// allocation: the list is a list with room for one more, and the alphabet
/// is not full.
inline bool append_is_sure(const AlphabetRecord* self) noexcept
{
    PyObject* symbols = self->symbols;
    return symbols != Py_None && self->length != kMaxLength &&
           has_room_for_one(symbols);
}

}  // namespace mirel

#endif  // MIREL_COMMON_RECORD_HPP
