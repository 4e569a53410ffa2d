// The Alphabet instance record: the one declaration of its layout, read by
// the core module that owns the type and by the bulk functions that serve
// items straight from it.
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

}  // namespace mirel

#endif  // MIREL_COMMON_RECORD_HPP
