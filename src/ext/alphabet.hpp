// The Alphabet record and its type: a dense, growing two-way mapping between
// hashable symbols and the indexes 0, 1, 2, ... in order of registration.
//
// Invariant kept by add_symbol (and only by it: the attribute setters and
// __setstate__ may replace any field with anything of the right type):
// `length` equals the size of both containers, and indexes[symbols[i]] == i.
#ifndef MIREL_ALPHABET_HPP
#define MIREL_ALPHABET_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <span>

#include "binding.hpp"

namespace mirel {

struct AlphabetObject {
    PyObject_HEAD int32_t
        length;         ///< count of symbols; the next new symbol's index
    PyObject* indexes;  ///< owned: exactly a dict, or None; never null live
    PyObject* symbols;  ///< owned: exactly a list, or None; never null live
};

extern PyTypeObject AlphabetType;

/// The methods that are reached by name as well: `==` calls __is_equal__,
/// so that a subclass's own decides, and the default reduction calls
/// __getstate__.
inline constexpr char kIsEqualName[] = "__is_equal__";
inline constexpr char kGetStateName[] = "__getstate__";

/// The type's public methods, in the order of its method table: what the
/// module shell binds on the class as function objects.
std::span<const MethodSpec> alphabet_methods() noexcept;

}  // namespace mirel

#endif  // MIREL_ALPHABET_HPP
