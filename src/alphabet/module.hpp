// The module state: the one process-wide record of cached objects (why it
// is process-wide: module.cpp), and the traceback entries of the module's
// failures, which carry its globals.
//
// Every reference held here is owned and kept for the life of the process.
// The fields are plain pointers, not `Ref`s, on purpose: a static destructor
// would release them after the interpreter has gone.
#ifndef MIREL_MODULE_HPP
#define MIREL_MODULE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/traceback.hpp"

namespace mirel {

/// The module's dotted name, as its function objects and traceback entries
/// give it.
inline constexpr char kModuleName[] = "mirel.alphabet";

struct ModuleState {
    int64_t first_interpreter = -1;

    PyObject* module = nullptr;
    PyObject* module_dict = nullptr;
    PyObject* builtins = nullptr;
    PyObject* empty_tuple = nullptr;
    // Borrowed: -1 is a small int, immortal, so no reference is kept.
    PyObject* minus_one = nullptr;  // what get_index answers for a stranger
    // The candidate index of the latest add_symbol, kept so that registering
    // a known symbol allocates nothing: an int is immutable, so one object
    // serves every call made at the same length.  Made at initialisation, so
    // never null afterwards.  add_symbol borrows it for its insertion and
    // raises `candidate_pins` meanwhile; while any pin is up it is not
    // replaced (a nested registration at another length uses an int of its
    // own).
    PyObject* candidate = nullptr;
    int32_t candidate_value = 0;
    int candidate_pins = 0;

    // Interned names, made and hashed once at initialisation so that no call
    // path creates a string.
    PyObject* module_name = nullptr;    // "mirel.alphabet"
    PyObject* type_name = nullptr;      // "Alphabet"
    PyObject* is_equal_name = nullptr;  // what == calls, so subclasses decide
    PyObject* getstate_name = nullptr;  // what the default reduction calls
    PyObject* assertion_error_name = nullptr;
    PyObject* type_error_name = nullptr;
    PyObject* set_name = nullptr;  // "__set_name__"
    PyObject* symbol = nullptr;
    PyObject* index = nullptr;
    PyObject* other = nullptr;
    PyObject* state = nullptr;
    PyObject* length = nullptr;
    PyObject* indexes = nullptr;
    PyObject* symbols = nullptr;
    PyObject* format = nullptr;
    // Not interned: the text-form template.
    PyObject* repr_template = nullptr;

    int assertions = 1;
    // Set when readying a type failed: such a type is never readied again,
    // so no later import may initialise the module.
    bool init_broken = false;
    PyObject* assertion_error = nullptr;
    PyObject* type_error = nullptr;
    PyTypeObject* type = nullptr;
};

extern ModuleState state;

/// Adds the entry `funcname` to the pending exception's traceback: in the
/// file "<mirel.alphabet>", with the module's own globals.
[[gnu::cold]] inline void add_traceback(const char* funcname) noexcept
{
    add_traceback_entry("<mirel.alphabet>", funcname, state.module_dict);
}

}  // namespace mirel

#endif  // MIREL_MODULE_HPP
