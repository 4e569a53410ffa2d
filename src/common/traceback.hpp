// Traceback entries for failures inside the extension modules.
//
// A failing function adds one entry to the pending exception's traceback,
// named by its full dotted name, so that a Python traceback shows where in
// the extension the error surfaced.
#ifndef MIREL_COMMON_TRACEBACK_HPP
#define MIREL_COMMON_TRACEBACK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel {

/// Adds an entry named `funcname` to the traceback of the pending exception,
/// in the file `file` with no line of its own, its frame's globals being
/// `globals` (a fresh dict when null).  Must be called with an exception
/// set; it keeps that exception even when the entry itself cannot be made.
[[gnu::cold]] void add_traceback_entry(const char* file, const char* funcname,
                                       PyObject* globals) noexcept;

}  // namespace mirel

#endif  // MIREL_COMMON_TRACEBACK_HPP
