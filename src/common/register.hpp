// The end of a registration: the new symbol's place in the list and the
// length past it.  add_symbol ends with it, and so does encode where it
// registers a str itself (bulk/strpeek.hpp).
#ifndef MIREL_COMMON_REGISTER_HPP
#define MIREL_COMMON_REGISTER_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "record.hpp"

namespace mirel {

/// The length of a full alphabet: the next one would not fit the 32-bit
/// count.
inline constexpr int32_t kMaxLength = std::numeric_limits<int32_t>::max();

/// Fails with OverflowError: the alphabet holds kMaxLength symbols.
[[gnu::cold]] PyObject* alphabet_full() noexcept;

/// Fails as appending to None fails.
[[gnu::cold]] PyObject* none_has_no_append() noexcept;

/// Appends `symbol` at position `index` (the current length) and takes the
/// length past it; false with an exception set when it cannot.  Runs no
/// Python code.  (Inline: it ends every registration, add_symbol's own.)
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

/// Whether `list` can take one more item without growing its storage.
inline bool has_room_for_one(PyObject* list) noexcept
{
    return PyList_GET_SIZE(list) <
           reinterpret_cast<PyListObject*>(list)->allocated;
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

#endif  // MIREL_COMMON_REGISTER_HPP
