// The repair of a fault of the runtime: CPython 3.13.0 to 3.13.5 miscount a
// dictionary's items when PyDict_SetDefaultRef fails to grow its table.
//
// Such a call returns 0 ("inserted") with MemoryError set, and counts the
// key it never stored: the count (`ma_used`) is one too high, which later
// iterations trust, and a later growth rebuilds the table from the wrong
// count and writes past it.  Nothing else of the dictionary changed, so
// putting the count right leaves it sound.  Newer runtimes report the
// failure as -1 and count right; the repair is off there (read from the
// running runtime's version, not the headers').
#ifndef MIREL_ALPHABET_SETDEFAULT_MISCOUNT_HPP
#define MIREL_ALPHABET_SETDEFAULT_MISCOUNT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common/private_layout.hpp"
#include "../common/ref.hpp"

namespace mirel {

/// Whether the running runtime miscounts (set by `init_setdefault_repair`).
extern bool setdefault_miscounts;

/// Reads the running runtime's version.
void init_setdefault_repair() noexcept;

/// PyDict_SetDefaultRef with the fault repaired: -1 with the exception set
/// where the runtime reported a failure as an insertion.  The test costs
/// nothing where a key was already present.
[[gnu::always_inline]] inline int set_default(PyObject* dict, PyObject* key,
                                              PyObject* value,
                                              PyObject** stored) noexcept
{
    int found = PyDict_SetDefaultRef(dict, key, value, stored);
    if (found == 0 && setdefault_miscounts && PyErr_Occurred()) [[unlikely]] {
        set_dict_count(dict, PyDict_GET_SIZE(dict) - 1);
        replace_field(*stored, Ref());
        return -1;
    }
    return found;
}

/// Readying a static type fills its dictionary with the runtime's own
/// set-default; readying goes on inserting after a miscounted failure, and
/// the next growth writes past the table.  So, before readying, the type's
/// dictionary is made with room for every entry: readying keeps a
/// dictionary it finds and never grows it.  0, or -1 with an exception set
/// (the type unchanged).
int presize_type_dict(PyTypeObject* type) noexcept;

/// After readying failed all the same: recounts the type's dictionary, so
/// that it stays sound for whoever still reaches it.
void recount_type_dict(PyTypeObject* type) noexcept;

}  // namespace mirel

#endif  // MIREL_ALPHABET_SETDEFAULT_MISCOUNT_HPP
