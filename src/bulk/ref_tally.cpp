// decode's reference tally: its table's making and letting go, and the
// settling of a run's count.
#include "ref_tally.hpp"

#include <algorithm>

namespace mirel::bulk {

namespace {

/// The number of symbols in the alphabet's list, 0 when it has none.
Py_ssize_t symbol_count(const AlphabetRecord* a) noexcept
{
    return a->symbols == Py_None ? 0 : Py_SIZE(a->symbols);
}

}  // namespace

Py_ssize_t tally_size(const AlphabetRecord* a, Py_ssize_t n) noexcept
{
    constexpr Py_ssize_t kTallyShare = 32;
    return std::min(symbol_count(a), n / kTallyShare);
}

RefTally::~RefTally()
{
    PyMem_Free(counts_);
    PyMem_Free(used_);
}

bool RefTally::start(Py_ssize_t size) noexcept
{
    if (!kSupported || size <= 0) {
        return false;
    }
    counts_ = static_cast<uint8_t*>(
        PyMem_Calloc(static_cast<size_t>(size), sizeof(uint8_t)));
    // An entry for every item a run may count: `owe` writes one for each
    // item and keeps it only for a symbol new to the run (at most the
    // items counted so far, so the last write lands below `kMaxRun`);
    // one more to spare.
    used_ = static_cast<int32_t*>(
        PyMem_Malloc(static_cast<size_t>(kMaxRun + 1) * sizeof(int32_t)));
    if (counts_ == nullptr || used_ == nullptr) {
        PyMem_Free(counts_);
        PyMem_Free(used_);
        counts_ = nullptr;
        used_ = nullptr;
        return false;
    }
    size_ = size;
    return true;
}

uint64_t RefTally::settle(const Run& run, PyObject* const* known) noexcept
{
    uint8_t* const counts = counts_;
    const int32_t* const used = used_;
    const Py_ssize_t used_count = run.used_count;
    uint64_t added = run.added;
    for (Py_ssize_t i = 0; i < used_count; ++i) {
        // The symbols a run used are as scattered as the run itself.
        if (i + kSettleAhead < used_count) {
            __builtin_prefetch(known[used[i + kSettleAhead]], 1);
        }
        const int32_t v = used[i];
        const uint32_t count = counts[v];
        added += count;
        add_references(known[v], count);
        counts[v] = 0;
    }
    return added;
}

}  // namespace mirel::bulk
