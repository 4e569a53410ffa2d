// Reference counts owed to the symbols of one alphabet, added in one step per
// symbol instead of one step per use.
//
// decode puts the same few symbols into its output again and again.  Each
// use costs a reference, and with an alphabet larger than the caches each
// such increment is a write to a symbol far from the last one: the loop
// waits on memory for nearly every item.  Counting the uses in a table
// indexed like the alphabet's list (small, dense, warm) and adding each
// symbol's count once at the end of the run touches every symbol used once.
//
// The owed references are outstanding only while no Python code can run:
// the serving loop calls nothing, allocates nothing and settles before it
// returns, so no one (the collector included) ever sees an output list
// whose items lack their references.
#ifndef MIREL_BULK_TALLY_HPP
#define MIREL_BULK_TALLY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

namespace mirel::bulk {

class RefTally {
public:
    /// Whether this build can add a count to a reference count directly:
    /// not where increments are tracked (debug builds), split between
    /// threads (free-threaded builds) or capped at 30 bits (32-bit builds).
#if defined(Py_REF_DEBUG) || defined(Py_GIL_DISABLED) || SIZEOF_VOID_P < 8
    static constexpr bool kSupported = false;
#else
    static constexpr bool kSupported = true;
#endif

    RefTally() noexcept = default;
    RefTally(const RefTally&) = delete;
    RefTally& operator=(const RefTally&) = delete;
    RefTally(RefTally&&) = delete;
    RefTally& operator=(RefTally&&) = delete;
    ~RefTally()
    {
        PyMem_Free(counts_);
        PyMem_Free(used_);
    }

    /// Makes a table for the indexes 0 .. size - 1.  False, with no
    /// exception, when it cannot: the references are then taken one by one.
    bool start(Py_ssize_t size) noexcept
    {
        if (!kSupported || size <= 0 ||
            static_cast<size_t>(size) >
                std::numeric_limits<size_t>::max() / sizeof(uint32_t)) {
            return false;
        }
        counts_ = static_cast<uint32_t*>(
            PyMem_Calloc(static_cast<size_t>(size), sizeof(uint32_t)));
        used_ = static_cast<int32_t*>(
            PyMem_Malloc(static_cast<size_t>(size) * sizeof(int32_t)));
        if (counts_ == nullptr || used_ == nullptr) {
            return false;
        }
        size_ = size;
        return true;
    }

    /// Whether the table counts every index below `served`.
    bool covers(int64_t served) const noexcept { return served <= size_; }

    /// One more reference owed to the symbol at `v` (0 <= v < size).  No
    /// count wraps as long as the caller settles at least every `kMaxRun`
    /// items.
    void owe(int64_t v) noexcept
    {
        if (counts_[v]++ == 0) {
            used_[used_count_++] = static_cast<int32_t>(v);
        }
    }

    /// Adds what is owed to the symbols `known[v]` and clears the table.
    void settle(PyObject* const* known) noexcept
    {
        for (Py_ssize_t i = 0; i < used_count_; ++i) {
            const int32_t v = used_[i];
            add_references(known[v], counts_[v]);
            counts_[v] = 0;
        }
        used_count_ = 0;
    }

    /// The longest run one table may count before it settles.
    static constexpr Py_ssize_t kMaxRun = std::numeric_limits<int32_t>::max();

private:
    static void add_references(PyObject* op, uint32_t count) noexcept
    {
        const Py_ssize_t now = Py_REFCNT(op);
        if (now <= std::numeric_limits<int32_t>::max() - Py_ssize_t{count}) {
            // A mortal object that stays below the immortal range: exactly
            // what `count` increments would leave.
            Py_SET_REFCNT(op, now + count);
            return;
        }
        // Immortal, or about to saturate: the increments decide, and once
        // one makes no change (an immortal object) none will.
        for (uint32_t i = 0; i < count; ++i) {
            const Py_ssize_t before = Py_REFCNT(op);
            Py_INCREF(op);
            if (Py_REFCNT(op) == before) {
                return;
            }
        }
    }

    uint32_t* counts_ = nullptr;
    int32_t* used_ = nullptr;
    Py_ssize_t size_ = 0;
    Py_ssize_t used_count_ = 0;
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_TALLY_HPP
