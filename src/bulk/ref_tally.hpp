// decode's reference handling: the tally that adds the references a run
// owes once per symbol, and the rule that chooses, run by run, between it
// and an increment per item by the immortal share of what was put out.
#ifndef MIREL_BULK_REF_TALLY_HPP
#define MIREL_BULK_REF_TALLY_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <limits>

#include "../common/record.hpp"
#include "items.hpp"

namespace mirel::bulk {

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
//
// The table counts the first `covered()` indexes of the alphabet, as many
// as its share of the call's memory allows; an index beyond them takes its
// reference at once.  Indexes are given in order of first registration, so
// the first ones are those a stream meets first, and usually most often:
// an alphabet a little larger than the share loses the table's gain on a
// few items instead of on all of them.
//
// One byte a symbol counts its uses in a run: the table is half as large
// for the same memory, and stays in the nearer caches.  A count that would
// pass 255 adds its 256 references there and then (to a symbol used that
// often, and so in the caches anyway) and starts again from 0.  A run
// counts at most `kMaxRun` items, so the list of the symbols it used (one
// entry for every count that left 0) has a fixed size.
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
    ~RefTally();

    /// The longest run one table may count before it settles.
    static constexpr Py_ssize_t kMaxRun = kCheckStride;
    /// How far ahead `settle` fetches the symbols it writes.
    static constexpr Py_ssize_t kSettleAhead = 8;

    /// Whether a table was made.
    bool started() const noexcept { return counts_ != nullptr; }

    /// Makes a table for the indexes 0 .. size - 1.  False, with no
    /// exception, when it cannot (or `size` is 0): the references are then
    /// taken one by one.
    bool start(Py_ssize_t size) noexcept;

    /// The indexes the table counts: 0 .. covered() - 1.
    int64_t covered() const noexcept { return size_; }

    /// The counting of one run, held by the loop as values of its own:
    /// without strict aliasing, every slot the loop writes could otherwise
    /// be taken to change the table's fields, and each would be read again
    /// for every item.
    struct Run {
        uint8_t* counts;
        int32_t* used;
        Py_ssize_t used_count;
        uint64_t added;  ///< references added before the settling

        /// One more reference owed to the symbol `known[v]` (0 <= v <
        /// covered()).  The list of used symbols has room as long as a run
        /// counts at most `kMaxRun` items.
        [[gnu::always_inline]] void owe(PyObject* const* known,
                                        int64_t v) noexcept
        {
            // Without a branch: whether a symbol is new to the run is as
            // hard to guess as the stream itself.
            const uint8_t before = counts[v];
            counts[v] = static_cast<uint8_t>(before + 1);
            used[used_count] = static_cast<int32_t>(v);
            used_count += static_cast<Py_ssize_t>(before == 0);
            if (before == std::numeric_limits<uint8_t>::max()) [[unlikely]] {
                add_references(known[v], kWrap);
                added += kWrap;
            }
        }
    };

    /// A run with nothing owed yet.
    Run begin() const noexcept { return {counts_, used_, 0, 0}; }

    /// Adds what `run` owes to the symbols `known[v]` and clears the table.
    /// Returns how many references it added.
    uint64_t settle(const Run& run, PyObject* const* known) noexcept;

private:
    /// The uses a count holds when it passes 255 and starts again from 0.
    static constexpr uint32_t kWrap = 256;

    static void add_references(PyObject* op, uint32_t count) noexcept
    {
        const Py_ssize_t now = Py_REFCNT(op);
        if (now <= std::numeric_limits<int32_t>::max() - Py_ssize_t{count})
            [[likely]] {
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

    uint8_t* counts_ = nullptr;
    int32_t* used_ = nullptr;
    Py_ssize_t size_ = 0;
};

/// How a run takes the references of the symbols it puts out.
enum class Refs : uint8_t {
    kEach,     ///< one increment per item
    kTallied,  ///< counted per index, and added once per symbol (RefTally)
};

/// What a run put out, as far as the choice of the next run's way goes:
/// of its first `items` objects, `immortal` were immortal.
struct RunMix {
    uint64_t items = 0;
    uint64_t immortal = 0;
};

/// The items at the start of a run that tell its mix: as many as the next
/// run's choice needs at the least.
constexpr Py_ssize_t kSample = 256;

/// Whether `op` is immortal (or so close that it is treated as such).
inline bool is_immortal(PyObject* op) noexcept
{
    return Py_REFCNT(op) > std::numeric_limits<int32_t>::max();
}

/// How many symbols a table counts for a stream of `n` items: the
/// alphabet's, up to one for every `kTallyShare` items, so that the table
/// adds next to nothing to the memory the call needs anyway (the result
/// list's, eight bytes an item) however large the alphabet.  A byte a symbol
/// counted against eight an item: 1/256 of the list, a thirty-second of a
/// byte an item.
Py_ssize_t tally_size(const AlphabetRecord* a, Py_ssize_t n) noexcept;

/// Chooses how each run takes its references, from what the run before it
/// put out.
///
/// An increment tests first whether the object is immortal, and leaves an
/// immortal one alone.  Where a stream mixes immortal symbols (the
/// one-character strings, the interned names that text is full of:
/// punctuation, keywords) with mortal ones, as the tokens of real text do
/// about half and half, that test goes either way from item to item and the
/// processor mispredicts it for a good share of them: a plain increment per
/// item then costs about two thirds more than the tally, whose count takes
/// no branch and which tests each symbol it used once a run.  Where the
/// symbols are all mortal (or all immortal) the test is always right, and
/// the plain increment is the cheaper.  So a run tallies when the run before
/// it put out between an eighth and seven eighths of immortal objects;
/// otherwise, and in a call's first run (only as long as the sample that
/// tells its mix), it takes a reference per item.  A run too short to tell
/// (cut short by an item the record cannot serve) leaves the way as it was.
/// The choice depends on the indexes and the alphabet only, and the symbols
/// a table counts on the call's length: every call on the same input takes
/// the same way for each run.  Only the speed depends on it: both ways give
/// the same list and the same references.
class RefRule {
public:
    explicit RefRule(bool may_tally) noexcept : may_tally_(may_tally) {}

    Refs way() const noexcept { return way_; }

    /// Gives up the tally: its table could not be made.
    void no_tally() noexcept
    {
        may_tally_ = false;
        way_ = Refs::kEach;
    }

    /// What the run just ended put out.
    void served(const RunMix& mix) noexcept
    {
        if (mix.items < kFewest) {
            return;
        }
        const bool mixed =
            mix.immortal * 8 >= mix.items && mix.immortal * 8 <= mix.items * 7;
        way_ = mixed && may_tally_ ? Refs::kTallied : Refs::kEach;
    }

private:
    /// The fewest objects that tell a run's mix.
    static constexpr uint64_t kFewest = kSample;

    Refs way_ = Refs::kEach;
    bool may_tally_;
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_REF_TALLY_HPP
