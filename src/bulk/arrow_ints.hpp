// decode over an Arrow column of integers: any width, signed or unsigned,
// chunked, sliced; a null gives the default, as an index out of range
// does.
//
// With the class's own get_symbol the column's values are gathered as
// 64-bit integers (a null as -1, an index no alphabet serves) and decoded
// on decode's own buffer path, so every answer, error and traceback entry
// is that path's.  An override of get_symbol is called with each value as
// an int (never for a null), as the per-item loop calls it.
#ifndef MIREL_BULK_ARROW_INTS_HPP
#define MIREL_BULK_ARROW_INTS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "bulk.hpp"

namespace mirel::bulk::arrow {

/// decode's list for the column that `column` exports, with `method`
/// resolved on `alphabet`; null with an exception set.  A column of any
/// other type is refused with TypeError.
PyObject* decode_column(PyObject* alphabet, PyObject* column,
                        const ItemMethod& method, PyObject* fallback) noexcept;

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_ARROW_INTS_HPP
