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
// it sound; so are the slots and entries behind the table's head, which
// the window of the bulk loops (StrTable::ahead) reads.
//
// Dict watchers (PyDict_AddWatcher) do not matter to the look: they are told
// of changes to a dictionary, never of lookups, so it runs none of them.
//
// encode also registers a str that the look found absent without calling
// add_symbol (StrTable::register_absent), where the registration provably
// runs no Python code and cannot fail: the list has room for the symbol,
// the table has room for its entry (so nothing is allocated but the int of
// its index, and a failure to make that leaves everything to the method),
// and no watcher watches the dictionary, since an insertion tells them and
// they may run anything.  add_symbol does exactly the same then: it inserts
// the symbol under the length, appends it and takes the length past it.
// Whether a dictionary is watched is told by the low bits of its version
// tag, one a watcher (private_layout.hpp's `watcher_bits`).
#ifndef MIREL_BULK_STRPEEK_HPP
#define MIREL_BULK_STRPEEK_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "../common/private_layout.hpp"
#include "../common/record.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

enum class Peek : uint8_t {
    found,    ///< `index` holds the stored index (an exact, compact int)
    absent,   ///< the symbol is not registered
    unknown,  ///< no sure answer: ask the method
};

/// How far ahead of the item in turn the window works, in items: each
/// step's memory should have arrived by the time the next step, or the
/// item's own look, reads it.
inline constexpr Py_ssize_t kAheadObject = 24;  ///< the str object's head
inline constexpr Py_ssize_t kAheadSlot = 16;    ///< hash; the first slot
inline constexpr Py_ssize_t kAheadEntry = 10;   ///< the slot's entry
inline constexpr Py_ssize_t kAheadKey = 4;      ///< its key and value

/// The bytes of a table (StrTable::footprint) beyond which the window
/// runs: set once, at import, by `size_str_window`.
extern size_t str_window_bytes;

/// Sets `str_window_bytes` from the caches that the system reports.
void size_str_window() noexcept;

/// How the window is chosen: by the table's size (the default), or, for
/// the tests, always on or always off.
enum class WindowMode : uint8_t { size, on, off };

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
///
/// The window (`ahead`) asks the processor for what the runtime's lookup
/// of an upcoming str will read: its hash (computed here, as the lookup
/// would), the table's first slot for it, the entry that slot names, and
/// that entry's key and value.  A prefetch cannot fault, whatever the
/// address; the window's reads (a slot, an entry) stay inside the bounds
/// that the checked head gives and only feed the prefetches, so a table
/// that changed can only make the hints useless.  Every answer still comes
/// from the runtime's lookup.  Items that are not exact str are never
/// touched before their turn: their hash may be Python code.
///
/// The window pays for itself where the table, its entries and keys miss
/// the caches: on a table of 10^5 symbols or more, a stream without it
/// takes from 1.3 to 3 times as long.  Where they stay in the caches its
/// work only adds to each item: up to a sixth on a table of 10^3 symbols, up
/// to a quarter on the tokens of text in their order, whose table may be
/// large but whose lookups keep meeting the same few symbols.  So the
/// window runs on a table whose bytes, the keys and values its entries
/// point to included (`footprint`), pass a quarter of the last-level cache
/// that the system reports (`str_window_bytes`): a share the table can keep
/// beside the stream's own objects and the rest of the machine's work.  The
/// choice is made each time the table is read (`update()`), from its size
/// alone: an encode whose table grows into that size turns the window on
/// from there, and two calls on the same input always take the same way.
class StrTable {
public:
    /// Sets how the window is chosen (for the tests).
    void set_mode(WindowMode mode) noexcept
    {
        mode_ = mode;
        stale();
    }
    WindowMode mode() const noexcept { return mode_; }

    /// The bytes that lookups in a table of `log2_size` slots holding
    /// `used` entries may touch: its slots, its entries, and a cache line
    /// for each entry's key and one for its value.
    static size_t footprint(unsigned log2_size, size_t used) noexcept;

    /// Starts a loop over a list or tuple: the rings forget what an earlier
    /// call left in them, so that even the window's hints for the first
    /// items depend on the call's own input alone.
    void begin() noexcept
    {
        std::fill(std::begin(hashes_), std::end(hashes_), Py_hash_t{-1});
        std::fill(std::begin(entry_numbers_), std::end(entry_numbers_),
                  Py_ssize_t{-1});
    }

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
    /// the per-item loop leaves.
    [[gnu::always_inline]] Peek peek_registering(PyObject* alphabet,
                                                 PyObject* symbol,
                                                 int32_t& index) noexcept
    {
        const Peek peek = this->peek(symbol, index);
        if (peek != Peek::absent) [[likely]] {
            if (peek == Peek::found && grows_list_) [[unlikely]] {
                return Peek::unknown;
            }
            return peek;
        }
        const int64_t registered = register_absent(alphabet, symbol);
        if (registered == kDeclined) {
            return Peek::absent;
        }
        index = static_cast<int32_t>(registered);
        return Peek::found;
    }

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
        counts.str_windowed += windowed_;
        peeked_ = 0;
        registered_ = 0;
        windowed_ = 0;
    }

    /// The window's work before item `k` of `items`, of which there are
    /// `n` (a list's or tuple's own, read after the last Python code ran),
    /// after `update()`.
    [[gnu::always_inline]] void ahead(PyObject* const* items, Py_ssize_t k,
                                      Py_ssize_t n) noexcept
    {
        if (k + kAheadObject < n) {
            __builtin_prefetch(items[k + kAheadObject]);
        }
        if (!window_on_) {
            return;
        }
        ++windowed_;
        // Each step leaves what it found in a ring for the next one, by
        // the item's position: a hash, then the number of an entry.  What
        // a ring holds may be out of date (Python code ran in between, or
        // another call left it), so each step bounds it by the table as it
        // is now: an old value can only give a useless hint.
        const View v = view();
        if (k + kAheadSlot < n) {
            PyObject* item = items[k + kAheadSlot];
            Py_hash_t hash = -1;
            if (PyUnicode_CheckExact(item)) {
                // Kept in the object for the item's own look.
                hash = str_hash(item);
                __builtin_prefetch(v.slot_address(hash));
            }
            hashes_[(k + kAheadSlot) & kRingMask] = hash;
        }
        const Py_ssize_t ix =
            v.slot_value(hashes_[(k + kAheadEntry) & kRingMask]);
        entry_numbers_[(k + kAheadEntry) & kRingMask] = ix;
        if (ix >= 0) {
            __builtin_prefetch(v.entries + ix);
        }
        const Py_ssize_t jx = entry_numbers_[(k + kAheadKey) & kRingMask];
        if (static_cast<size_t>(jx) < v.nentries) {
            const StrEntry& e = v.entries[jx];
            // Compared by identity, or by hash, length, kind, then
            // characters; then the value's type and digit are read.
            if (e.me_key != nullptr) {  // null: a deleted key's entry
                __builtin_prefetch(e.me_key);
                __builtin_prefetch(str_after_head(e.me_key));
            }
            __builtin_prefetch(e.me_value);
        }
    }

private:
    [[gnu::cold]] void refresh(PyObject* alphabet) noexcept;

    /// The window's bounds, read once an item (the rings' stores could
    /// otherwise be taken to change them).
    struct View {
        const char* slots;
        const StrEntry* entries;
        size_t mask;
        unsigned slot_shift;
        size_t nentries;

        /// The first slot for `hash`: inside the slots whatever the hash.
        [[gnu::always_inline]] const char* slot_address(
            Py_hash_t hash) const noexcept
        {
            return slots + ((static_cast<size_t>(hash) & mask) << slot_shift);
        }

        /// The entry that the first slot for `hash` names, when it is one
        /// the table holds; else -1.
        [[gnu::always_inline]] Py_ssize_t slot_value(
            Py_hash_t hash) const noexcept
        {
            const char* at = slot_address(hash);
            int64_t ix;
            switch (slot_shift) {
                case 0: {
                    // A signed byte: the runtime marks an empty slot -1, one
                    // whose key was deleted -2.
                    uint8_t x;
                    std::memcpy(&x, at, sizeof x);
                    ix = static_cast<int64_t>(x ^ 0x80U) - 0x80;
                    break;
                }
                case 1: {
                    int16_t x;
                    std::memcpy(&x, at, sizeof x);
                    ix = x;
                    break;
                }
                case 2: {
                    int32_t x;
                    std::memcpy(&x, at, sizeof x);
                    ix = x;
                    break;
                }
                default:
                    std::memcpy(&ix, at, sizeof ix);
                    break;
            }
            return static_cast<uint64_t>(ix) < nentries
                       ? static_cast<Py_ssize_t>(ix)
                       : -1;
        }
    };

    [[gnu::always_inline]] View view() const noexcept
    {
        return {slots_, entries_, mask_, slot_shift_, nentries_};
    }

    /// The rings' length: a power of two beyond the window's depth.
    static constexpr Py_ssize_t kRingMask = 31;
    static_assert(kRingMask >= 24);

    PyObject* dict_ = nullptr;  ///< exact, of str keys only; else null
    /// The window's view of `dict_`'s table; null entries: no window.
    const char* slots_ = nullptr;
    const StrEntry* entries_ = nullptr;
    size_t mask_ = 0;          ///< slots - 1
    unsigned slot_shift_ = 0;  ///< log2 of a slot's bytes
    size_t nentries_ = 0;      ///< entries that may be read
    bool fresh_ = false;
    bool window_on_ = false;  ///< for the table as last read
    WindowMode mode_ = WindowMode::size;
    /// Whether add_symbol would grow the record's list before it looks a
    /// symbol up (grows_list_first), as `update()` or a registration here
    /// last left the list.
    bool grows_list_ = false;
    uint64_t peeked_ = 0;      ///< answered from the table, not yet counted
    uint64_t registered_ = 0;  ///< by register_absent, not yet counted
    uint64_t windowed_ = 0;    ///< items looked ahead of, not yet counted

    Py_hash_t hashes_[kRingMask + 1] = {};
    Py_ssize_t entry_numbers_[kRingMask + 1] = {};
};

/// The bulk loops' view of the dictionary they work on.
extern StrTable str_table;

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STRPEEK_HPP
