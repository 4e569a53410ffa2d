// The argument errors of both modules' functions, in the runtime's words,
// and the comparison of keyword names that binding makes.
#ifndef MIREL_COMMON_ARGS_HPP
#define MIREL_COMMON_ARGS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel {

/// TypeError for `given` positional arguments to `name`, which takes from
/// `least` to `most`: "takes exactly 1 positional argument (3 given)" when
/// the two are equal, else "takes from 2 to 3 positional arguments but 4
/// were given".
[[gnu::cold]] void count_error(const char* name, Py_ssize_t least,
                               Py_ssize_t most, Py_ssize_t given) noexcept;

/// TypeError "name() keywords must be strings".
[[gnu::cold]] void keywords_not_strings(const char* name) noexcept;

/// TypeError for keyword `key` (a str) that names no parameter of `name`.
[[gnu::cold]] void unexpected_keyword(const char* name,
                                      PyObject* key) noexcept;

/// TypeError for keyword `key` (a str) naming a parameter that a positional
/// argument bound already.
[[gnu::cold]] void multiple_values(const char* name, PyObject* key) noexcept;

/// TypeError for a function that takes no keyword arguments.
[[gnu::cold]] void no_keywords(const char* name) noexcept;

/// TypeError "name() <what> must be <expected>, not <type of x>", as the
/// runtime's argument parsers word a value of the wrong type.
[[gnu::cold]] void bad_argument(const char* name, const char* what,
                                const char* expected, PyObject* x) noexcept;

/// Equality of two exact strings by value: the cached hashes first, then
/// length, character width and the bytes themselves.  Computes and caches
/// the hash of either when it is not known yet; runs no Python code.
bool str_equal(PyObject* a, PyObject* b) noexcept;

}  // namespace mirel

#endif  // MIREL_COMMON_ARGS_HPP
