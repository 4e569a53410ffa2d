// Argument binding of the bulk functions.
//
// Each takes an alphabet and a sequence by position only, and optionally a
// default, by position or by the keyword `default`.
#ifndef MIREL_BULK_ARGS_HPP
#define MIREL_BULK_ARGS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace mirel::bulk {

struct BulkArgs {
    PyObject* alphabet = nullptr;  ///< borrowed; an Alphabet once bound
    PyObject* items = nullptr;     ///< borrowed
    PyObject* fallback = nullptr;  ///< borrowed; null when not given
};

/// Binds the arguments of the function `name`, which takes a default when
/// `takes_default`, and checks that the first one is an Alphabet.  False
/// with TypeError otherwise, and the function's traceback entry.
bool bind_args(const char* name, bool takes_default, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, BulkArgs& out) noexcept;

/// The bound default of `name` converted to an index, -1 when none was
/// given; false with the refusal (naming the function and the argument) and
/// the function's traceback entry.
bool index_default(const char* name, const BulkArgs& bound,
                   int32_t& out) noexcept;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_ARGS_HPP
