// The Alphabet type: a dense, growing two-way mapping between hashable
// symbols and the indexes 0, 1, 2, ... in order of registration.  Its
// record is common/record.hpp's, which the bulk functions read too.
#ifndef MIREL_ALPHABET_HPP
#define MIREL_ALPHABET_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>

#include "../common/record.hpp"
#include "binding.hpp"

namespace mirel {

extern PyTypeObject AlphabetType;

/// The methods that are reached by name as well: `==` calls __is_equal__,
/// so that a subclass's own decides, and the default reduction calls
/// __getstate__.
inline constexpr char kIsEqualName[] = "__is_equal__";
inline constexpr char kGetStateName[] = "__getstate__";

/// The type's public methods, in the order of its method table: what the
/// module shell binds on the class as function objects.
std::span<const MethodRow> alphabet_methods() noexcept;

}  // namespace mirel

#endif  // MIREL_ALPHABET_HPP
