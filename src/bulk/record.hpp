// The Alphabet instance record, as the bulk functions read it.
//
// The core module owns the type; this mirror of its layout lets decode read
// `length` and `symbols` straight from the record instead of paying a call
// per index.  The module's initialisation compares the type's basic size
// with this struct and refuses to load when they differ.
#ifndef MIREL_BULK_RECORD_HPP
#define MIREL_BULK_RECORD_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace mirel::bulk {

struct AlphabetRecord {
    PyObject_HEAD int32_t length;  ///< the bound (exclusive) of valid indexes
    PyObject* indexes;             ///< exactly a dict, or None
    PyObject* symbols;             ///< exactly a list, or None
};

static_assert(offsetof(AlphabetRecord, length) == sizeof(PyObject));
static_assert(std::is_standard_layout_v<AlphabetRecord>);

inline AlphabetRecord* as_record(PyObject* op) noexcept
{
    return reinterpret_cast<AlphabetRecord*>(op);
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_RECORD_HPP
