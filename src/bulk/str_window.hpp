// The window of the bulk loops over str: what the runtime's lookup of an
// upcoming str will read, asked of the processor ahead of the item's turn,
// and the rule by the table's size that turns it on.
//
// The slots and entries behind the table's head are the runtime's private
// business, read as common/private_layout.hpp says and only where its
// check at import found them sound.
#ifndef MIREL_BULK_STR_WINDOW_HPP
#define MIREL_BULK_STR_WINDOW_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "../common/private_layout.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

/// How far ahead of the item in turn the window works, in items: each
/// step's memory should have arrived by the time the next step, or the
/// item's own look, reads it.
inline constexpr Py_ssize_t kAheadObject = 24;  ///< the str object's head
inline constexpr Py_ssize_t kAheadSlot = 16;    ///< hash; the first slot
inline constexpr Py_ssize_t kAheadEntry = 10;   ///< the slot's entry
inline constexpr Py_ssize_t kAheadKey = 4;      ///< its key and value

/// The bytes of a table (StrWindow::footprint) beyond which the window
/// runs: set once, at import, by `size_str_window`.
extern size_t str_window_bytes;

/// Sets `str_window_bytes` from the caches that the system reports.
void size_str_window() noexcept;

/// How the window is chosen: by the table's size (the default), or, for
/// the tests, always on or always off.
enum class WindowMode : uint8_t { size, on, off };

/// The window over one dictionary's table, whose bounds the str table reads
/// each time it reads the dictionary (StrTable::update).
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
/// choice is made each time the table is read (StrTable::update), from its
/// size alone: an encode whose table grows into that size turns the window on
/// from there, and two calls on the same input always take the same way.
class StrWindow {
public:
    /// Sets how the window is chosen (for the tests); the table must be
    /// read again for it to count.
    void set_mode(WindowMode mode) noexcept { mode_ = mode; }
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

    /// No window, and no bounds: for a table that is not read here.
    void off() noexcept
    {
        table_ = {};
        on_ = false;
    }

    /// Takes the bounds of the window's reads from `keys`, the head of a
    /// table of str keys only, and chooses by its size whether the window
    /// runs.  A head that does not read as the runtime makes them leaves
    /// it off, and without bounds.
    void read(const DictKeysHead* keys) noexcept;

    /// Whether the bounds were read from a head that reads as the runtime
    /// makes them.
    bool bounded() const noexcept { return table_.entries != nullptr; }

    /// The entries that may be read, after an insertion into the same table.
    void set_entries(size_t nentries) noexcept { table_.nentries = nentries; }

    /// Adds the items looked ahead of since the last time to `counts`.
    void take_counts(FastPathCounts& counts) noexcept
    {
        counts.str_windowed += windowed_;
        windowed_ = 0;
    }

    /// The window's work before item `k` of `items`, of which there are
    /// `n` (a list's or tuple's own, read after the last Python code ran),
    /// after the table's `update()`.
    [[gnu::always_inline]] void ahead(PyObject* const* items, Py_ssize_t k,
                                      Py_ssize_t n) noexcept
    {
        if (k + kAheadObject < n) {
            __builtin_prefetch(items[k + kAheadObject]);
        }
        if (!on_) {
            return;
        }
        ++windowed_;
        // Each step leaves what it found in a ring for the next one, by
        // the item's position: a hash, then the number of an entry.  What
        // a ring holds may be out of date (Python code ran in between, or
        // another call left it), so each step bounds it by the table as it
        // is now: an old value can only give a useless hint.
        // The bounds are copied once an item (the rings' stores could
        // otherwise be taken to change them).
        const StrTableView v = table_;
        if (k + kAheadSlot < n) {
            PyObject* item = items[k + kAheadSlot];
            Py_hash_t hash = -1;
            if (PyUnicode_CheckExact(item)) {
                // Kept in the object for the item's own look.
                hash = str_hash(item);
                __builtin_prefetch(v.slot(hash));
            }
            hashes_[(k + kAheadSlot) & kRingMask] = hash;
        }
        const Py_ssize_t ix = v.entry(hashes_[(k + kAheadEntry) & kRingMask]);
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
    /// The rings' length: a power of two beyond the window's depth.
    static constexpr Py_ssize_t kRingMask = 31;
    static_assert(kRingMask >= 24);

    /// The window's view of the table; null entries: no bounds, no window.
    StrTableView table_;
    bool on_ = false;  ///< for the table as last read
    WindowMode mode_ = WindowMode::size;
    uint64_t windowed_ = 0;  ///< items looked ahead of, not yet counted

    Py_hash_t hashes_[kRingMask + 1] = {};
    Py_ssize_t entry_numbers_[kRingMask + 1] = {};
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STR_WINDOW_HPP
