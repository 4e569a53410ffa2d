// encode and lookup over an Arrow column of text or binary values: plain
// (32- or 64-bit offsets, or views) or a dictionary of them with any
// integer index type; chunked, sliced, with or without a validity bitmap.
//
// The answers equal those of the per-item loop over the column's Python
// values (str for text, bytes for binary, None for a null), and the
// alphabet sees those values: each distinct value of the call becomes one
// Python object, made when first seen, and the class's own method is asked
// about it once, then answered from a table that lives for the call
// (value_table.hpp).  The alphabet's dictionary stays the only lasting
// index.  Python code that the loop runs (a method, a signal handler at a
// check point, another thread there, a producer's callback) may change the
// alphabet: after each such point the loop compares the alphabet's
// dictionary, its version and the length with what it last saw, and drops
// every answer on any change that is not its own registration.  An
// override of the method is called for every item.
#ifndef MIREL_BULK_ARROW_STRINGS_HPP
#define MIREL_BULK_ARROW_STRINGS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "bulk.hpp"

namespace mirel::bulk::arrow {

/// encode's (`encode`) or lookup's answers for the column that `column`
/// exports, with `method` resolved on `alphabet` and a stranger's answer
/// replaced by `fallback`: an array('i'), or null with an exception set.
/// A column of any other type is refused with TypeError.
PyObject* collect_column(PyObject* alphabet, PyObject* column,
                         const ItemMethod& method, bool encode,
                         int32_t fallback) noexcept;

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_ARROW_STRINGS_HPP
