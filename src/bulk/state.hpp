// The process-wide state of the bulk module: what its initialisation
// caches from the core module and the runtime.
//
// The core module allows one interpreter per process, so this module, which
// cannot work without it, keeps its state process-wide too.  Every reference
// is owned and kept for the life of the process (plain pointers: a static
// destructor would run after the interpreter has gone).
#ifndef MIREL_BULK_STATE_HPP
#define MIREL_BULK_STATE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel::bulk {

/// One of the alphabet's per-item methods as the class defines it.
struct BaseMethod {
    PyObject* name = nullptr;       ///< interned: "add_symbol", ...
    PyObject* function = nullptr;   ///< the class's own function object
    vectorcallfunc call = nullptr;  ///< its vectorcall entry
};

struct BulkState {
    PyTypeObject* alphabet_type = nullptr;
    BaseMethod add_symbol;
    BaseMethod get_index;
    BaseMethod get_symbol;

    PyObject* array_type = nullptr;    ///< array.array
    PyObject* typecode = nullptr;      ///< "i"
    PyObject* frombytes = nullptr;     ///< interned method name
    PyObject* add_note = nullptr;      ///< interned method name
    PyObject* default_name = nullptr;  ///< interned keyword "default"
};

extern BulkState state;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STATE_HPP
