// Traceback entries for failures inside the module.
//
// A failing method, accessor or slot adds one entry to the pending
// exception's traceback, named by its full dotted name, so that a Python
// traceback shows where in the extension the error surfaced.
#ifndef MIREL_TRACEBACK_HPP
#define MIREL_TRACEBACK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel {

/// Adds an entry named `funcname` to the traceback of the pending exception,
/// in the file "<mirel.alphabet>" with no line of its own.  Must be called
/// with an exception set; it keeps that exception even when the entry itself
/// cannot be made.
[[gnu::cold]] void add_traceback(const char* funcname) noexcept;

}  // namespace mirel

#endif  // MIREL_TRACEBACK_HPP
