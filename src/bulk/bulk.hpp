// The shared header of mirel._bulk: its process-wide state, the bulk
// functions' entries, their argument binding and conversions, and the
// per-item method that a bulk call resolves once.
//
// The core module allows one interpreter per process, so this module, which
// cannot work without it, keeps its state process-wide too.  Every reference
// is owned and kept for the life of the process (plain pointers: a static
// destructor would run after the interpreter has gone).
#ifndef MIREL_BULK_BULK_HPP
#define MIREL_BULK_BULK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/convert.hpp"
#include "../common/ref.hpp"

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
    PyObject* int32_unit = nullptr;    ///< array('i', [0]), untracked
    PyObject* last_items = nullptr;    ///< slice(-kInPlaceDrop, None)
    PyObject* add_note = nullptr;      ///< interned method name
    PyObject* default_name = nullptr;  ///< interned keyword "default"
    PyObject* iter_name = nullptr;     ///< interned "__iter__"
    PyObject* buffer_name = nullptr;   ///< interned "__buffer__"
};

extern BulkState state;

/// encode(alphabet, symbols, /) -> array('i')
PyObject* bulk_encode(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// lookup(alphabet, symbols, /, default=-1) -> array('i')
PyObject* bulk_lookup(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// decode(alphabet, indexes, /, default=None) -> list
PyObject* bulk_decode(PyObject* module, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept;

/// How many items each fast path has answered since the import, added once
/// per call or run (never per item), so that the tests can tell that each
/// path still serves what it is meant to serve (mirel._bulk._fast_paths).
struct FastPathCounts {
    uint64_t str_peeked = 0;      ///< encode and lookup: no method call
    uint64_t str_registered = 0;  ///< encode: of those, registered here
    uint64_t record_served = 0;   ///< decode: read from the record
    uint64_t buffer_read = 0;     ///< decode: items of a buffer of integers
    uint64_t decode_tallied = 0;  ///< decode: served counting references
    uint64_t str_windowed = 0;    ///< encode and lookup: through the window
    uint64_t arrow_probed = 0;    ///< Arrow values answered by the probe
    uint64_t arrow_grown = 0;     ///< Arrow: the call's table grown in place
};

extern FastPathCounts fast_path_counts;

// Argument binding: each function takes an alphabet and a sequence by
// position only, and optionally a default, by position or by the keyword
// `default`.
struct BulkArgs {
    PyObject* alphabet = nullptr;  ///< borrowed; an Alphabet once bound
    PyObject* items = nullptr;     ///< borrowed
    PyObject* fallback = nullptr;  ///< borrowed; null when not given
};

/// What the second argument of a bulk function holds.
enum class ItemsArg : uint8_t {
    /// Symbols (encode, lookup): a str is refused, since iterated it would
    /// give its characters, which is hardly ever what was meant, and no
    /// type checker can tell (a str is an iterable of str).
    symbols,
    indexes,  ///< decode
};

/// Binds the arguments of the function `name`, which takes a default when
/// `takes_default`, and checks that the first one is an Alphabet, and that
/// the second is no str where it holds symbols.  False with TypeError
/// otherwise, and the function's traceback entry.
bool bind_args(const char* name, bool takes_default, ItemsArg items,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               BulkArgs& out) noexcept;

/// The bound default of `name` converted to an index, -1 when none was
/// given; false with the refusal (naming the function and the argument) and
/// the function's traceback entry.
bool index_default(const char* name, const BulkArgs& bound,
                   int32_t& out) noexcept;

// Conversions and the traceback entry.  get_symbol's conversion and its
// reading of the record are the core's own code (common/), run here
// directly: no method call, no object of the core module made for it, and a
// failure carries the traceback entry of decode, the function that failed.
/// get_symbol's answer on `alphabet` (whose class's own get_symbol is the
/// one in use) for `index`, an int that the record cannot serve: a new
/// reference, or null with the exception set.
PyObject* get_symbol_call(PyObject* alphabet, PyObject* index) noexcept;

/// The same for an `index` that is not an `int`, which is converted first
/// (its __int__ may run Python code); on success `*converted` is the index
/// that the conversion gave.
PyObject* get_symbol_converting(PyObject* alphabet, PyObject* index,
                                int32_t* converted) noexcept;

/// Adds decode's, lookup's or encode's traceback entry (`name` is the bare
/// function name) to the pending exception; returns null.
[[gnu::cold]] PyObject* bulk_failed(const char* name) noexcept;

/// Reads an exact int of at most one 30-bit digit without calling anything;
/// false (no exception) for anything else.  Such a value always fits 32 bits.
template <class Int>
inline bool read_compact(PyObject* x, Int& out) noexcept
{
    int32_t v;
    if (!PyLong_CheckExact(x) || !mirel::read_compact(x, v)) {
        return false;
    }
    out = static_cast<Int>(v);
    return true;
}

// One alphabet's per-item method, looked up once per bulk call.
//
// The lookup is the ordinary attribute access `alphabet.add_symbol`, made
// once, as `map(alphabet.add_symbol, symbols)` makes it.  When it finds the
// class's own function (no override in a subclass, nothing in the
// instance's dictionary), each item is passed straight to the function's
// vectorcall entry with the alphabet in front: no bound method and no tuple
// per item, and still the very method body, instance check and traceback
// entry of a call from Python.  Anything else found there is called as it
// is, so an override written in Python runs for every item.
class ItemMethod {
public:
    /// Looks `base.name` up on `alphabet`; false with an exception set.
    bool resolve(PyObject* alphabet, const BaseMethod& base) noexcept;

    /// True when the class's own method is in use.
    bool is_base() const noexcept { return base_ != nullptr; }

    /// Calls the method with one item (borrowed; the caller keeps it alive
    /// for the call).  A new reference, or null with an exception set.
    PyObject* call(PyObject* item) const noexcept
    {
        return is_base() ? call_as<true>(item) : call_as<false>(item);
    }

    /// The same, for a caller that has already asked `is_base()`: its loop
    /// then holds no test of its own per item.
    template <bool Base>
    PyObject* call_as(PyObject* item) const noexcept
    {
        if constexpr (Base) {
            // Slot 0 is ours to lend, as PY_VECTORCALL_ARGUMENTS_OFFSET
            // allows.
            PyObject* args[3] = {nullptr, alphabet_, item};
            return base_->call(base_->function, args + 1,
                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        else {
            PyObject* args[2] = {nullptr, item};
            return PyObject_Vectorcall(bound_.get(), args + 1,
                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       nullptr);
        }
    }

private:
    PyObject* alphabet_ = nullptr;      // borrowed from the call's arguments
    const BaseMethod* base_ = nullptr;  // set when calling the class's own
    Ref bound_;                         // otherwise: what the lookup found
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_BULK_HPP
