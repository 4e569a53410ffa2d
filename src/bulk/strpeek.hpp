// A look into an alphabet's dictionary that provably runs no Python code,
// for the commonest item: an exact str in a table that holds only str keys.
//
// Registering a symbol already known, or looking one up, costs most of its
// time in the method call and in the runtime's insert-or-fetch.  For an
// exact str that is pure waste: its hash is cached in the object (computing
// it runs no Python code), and in a table whose keys are all exact str the
// runtime compares keys by identity and then by their characters, never
// through __eq__.  Such a look is invisible to Python code, so answering
// from it gives exactly what the per-item method gives, and everything else
// still goes to the method.  The look itself is the runtime's own
// (_PyDict_GetItem_KnownHash); only the question "does this table hold str
// keys only" is answered here, from the kind byte of the table's head.
//
// That byte is the runtime's private business, read as
// common/private_layout.hpp says and only where its check at import found
// it sound.
//
// Dict watchers (PyDict_AddWatcher) do not matter to the look: they are told
// of changes to a dictionary, never of lookups, so it runs none of them.
//
// The window (str_window.hpp) and encode's own registration of a str the
// look found absent (str_register.hpp) work on the view read here.
#ifndef MIREL_BULK_STRPEEK_HPP
#define MIREL_BULK_STRPEEK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/private_layout.hpp"
#include "bulk.hpp"
#include "str_window.hpp"

namespace mirel::bulk {

enum class Peek : uint8_t {
    found,    ///< `index` holds the stored index (an exact, compact int)
    absent,   ///< the symbol is not registered
    unknown,  ///< no sure answer: ask the method
};

/// An alphabet's dictionary as the bulk loops see it between two points
/// where Python code may run.
///
/// Only Python code can change the dictionary or replace it (the loops
/// hold the GIL and let other threads run only at their signal checks), so
/// what `update()` reads holds until the loop next calls a method, makes
/// room for its output or checks for signals; the loop marks it out of
/// date after each of those (`stale()`).  There is one for the process
/// (`str_table`), not one a call: a nested bulk call, or another thread's,
/// can only run at those points, so whatever it leaves is marked out of
/// date before the outer loop reads it again, and keeping the view off the
/// stack keeps each level of nesting (a symbol's __hash__ that calls
/// encode) as deep as it would be without it.  Nothing here runs Python code:
/// hashing an exact str runs the str's own hash, the runtime's lookup of
/// one in a table of str keys compares by identity and characters.
class StrTable {
public:
    /// Sets how the window is chosen (for the tests).
    void set_mode(WindowMode mode) noexcept
    {
        window_.set_mode(mode);
        stale();
    }
    WindowMode mode() const noexcept { return window_.mode(); }

    /// Starts a loop over a list or tuple (StrWindow::begin).
    void begin() noexcept { window_.begin(); }

    /// Marks what was read as out of date: Python code may have run.
    void stale() noexcept { fresh_ = false; }

    /// Reads `alphabet`'s dictionary again when Python code may have run
    /// since it was last read.
    [[gnu::always_inline]] void update(PyObject* alphabet) noexcept
    {
        if (!fresh_) [[unlikely]] {
            refresh(alphabet);
        }
    }

    /// Looks `symbol` up when that provably runs no Python code and tells
    /// what it found (after `update()`).
    [[gnu::always_inline]] Peek peek(PyObject* symbol,
                                     int32_t& index) const noexcept
    {
        if (dict_ == nullptr || !PyUnicode_CheckExact(symbol)) {
            // A table that may hold keys whose __eq__ is Python code, or
            // the record's None (the method raises); a str subclass may
            // hash and compare in Python.
            return Peek::unknown;
        }
        const Py_hash_t hash = str_hash(symbol);
        // Borrowed, and safe so: nothing runs before it is read.  A miss in
        // a table of str keys sets no error (there is nothing that could
        // fail).
        PyObject* value = str_lookup(dict_, symbol, hash);
        if (value == nullptr) {
            return Peek::absent;
        }
        if (!PyLong_CheckExact(value) ||
            !PyUnstable_Long_IsCompact(
                reinterpret_cast<PyLongObject*>(value))) {
            // The method's conversion may run __int__ or raise.
            return Peek::unknown;
        }
        // A compact int has at most one 30-bit digit: it always fits.
        index = static_cast<int32_t>(PyUnstable_Long_CompactValue(
            reinterpret_cast<PyLongObject*>(value)));
        return Peek::found;
    }

    /// Registers `symbol`, an exact str that `peek()` has just found absent
    /// (no Python code ran since), as add_symbol registers it, where that
    /// provably runs no Python code and cannot fail: its index.  kDeclined,
    /// with nothing changed and nothing raised, where it is not so: then
    /// the method registers it.  (The index is returned, not stored through
    /// a pointer, so that the loop's frame, which every level of nesting
    /// pays for, keeps no room for it.)
    int64_t register_absent(PyObject* alphabet, PyObject* symbol) noexcept;
    static constexpr int64_t kDeclined = INT64_MIN;

    /// `peek()` for encode: a str found absent is registered where
    /// `register_absent` can, and then reads as found under its index.  A
    /// str found where add_symbol would first grow the list reads as
    /// unknown: the method grows it, and the list's storage stays the one
    /// the per-item loop leaves.  Defined beside the registration
    /// (str_register.hpp).
    Peek peek_registering(PyObject* alphabet, PyObject* symbol,
                          int32_t& index) noexcept;

    /// Counts an item answered from the table.  The counts are kept here,
    /// not in the loop, whose frame every level of nesting (a symbol's
    /// __hash__ that calls encode) pays for.
    [[gnu::always_inline]] void count_peeked() noexcept { ++peeked_; }

    /// Adds the items answered, registered or looked ahead of since the
    /// last time to `counts`.
    void take_counts(FastPathCounts& counts) noexcept
    {
        counts.str_peeked += peeked_;
        counts.str_registered += registered_;
        peeked_ = 0;
        registered_ = 0;
        window_.take_counts(counts);
    }

    /// The window's work before item `k` of `items`, of which there are
    /// `n` (StrWindow::ahead), after `update()`.
    [[gnu::always_inline]] void ahead(PyObject* const* items, Py_ssize_t k,
                                      Py_ssize_t n) noexcept
    {
        window_.ahead(items, k, n);
    }

private:
    [[gnu::cold]] void refresh(PyObject* alphabet) noexcept;

    PyObject* dict_ = nullptr;  ///< exact, of str keys only; else null
    /// The window over `dict_`'s table, and the bounds of its reads.
    StrWindow window_;
    bool fresh_ = false;
    /// Whether add_symbol would grow the record's list before it looks a
    /// symbol up (grows_list_first), as `update()` or a registration here
    /// last left the list.
    bool grows_list_ = false;
    uint64_t peeked_ = 0;      ///< answered from the table, not yet counted
    uint64_t registered_ = 0;  ///< by register_absent, not yet counted
};

/// The bulk loops' view of the dictionary they work on.
extern StrTable str_table;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STRPEEK_HPP
