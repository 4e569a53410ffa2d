// The switches that turn the bulk functions' fast paths off, read once at
// the import from the environment variable MIREL_FAST_PATHS.
//
// Each fast path gives exactly what the plain path gives, and the import
// check may decline some of them on a runtime it does not know: the plain
// paths must then hold on their own.  The switches let a test run (and a
// user who suspects a fast path) take the plain paths everywhere.  The
// variable is unset or empty for all of them on, "off" for all of them off,
// or a comma-separated list of the names below to turn off.
#ifndef MIREL_BULK_SWITCHES_HPP
#define MIREL_BULK_SWITCHES_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace mirel::bulk {

/// Whether each fast path may run (the import check may still decline the
/// str paths: strpeek.hpp).
struct FastPathSwitches {
    bool str_peek = true;       ///< encode, lookup: answers read in place
    bool str_window = true;     ///< encode, lookup: the table fetched ahead
    bool str_register = true;   ///< encode: new str registered in place
    bool decode_record = true;  ///< decode: indexes served from the record
    bool decode_buffer = true;  ///< decode: buffers read without an int each
    bool arrow_direct = true;   ///< Arrow values: a small table, no staging
    bool arrow_probe = true;    ///< Arrow values: the alphabet's table probed
                                ///< from their bytes, no method call
    bool arrow_grow = true;     ///< Arrow values: the table grown in place
};

/// What MIREL_FAST_PATHS leaves on.
extern FastPathSwitches fast_path_switches;

/// The fast paths that run: those the switches leave on and the import
/// check of the runtime's private layout allows (the window needs the
/// peek, encode's registration the window).  Set once at the import.
extern FastPathSwitches fast_paths_on;

/// Reads MIREL_FAST_PATHS into `fast_path_switches`; 0, or -1 with
/// ImportError for a name it does not know.
int read_fast_path_switches() noexcept;

/// Sets `fast_paths_on`, after the switches are read and the layout is
/// checked.
void settle_fast_paths() noexcept;

/// The names of the fast paths switched off, as a tuple of str: a new
/// reference, or null with an exception set.
PyObject* switched_off() noexcept;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_SWITCHES_HPP
