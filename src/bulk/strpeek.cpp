// The str table's view: encode's own registration, the window's trials
// and the reading of the table's bounds.
#include "strpeek.hpp"

#include <algorithm>
#include <chrono>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "switches.hpp"

namespace mirel::bulk {

StrTable str_table;

int64_t StrTable::register_absent(PyObject* alphabet,
                                  PyObject* symbol) noexcept
{
    // The view is as `update()` read it: `dict_` is the record's
    // dictionary, an exact one of str keys only.
    if (!fast_paths_on.str_register || entries_ == nullptr) {
        return kDeclined;
    }
    AlphabetRecord* self = as_record(alphabet);
    const DictKeysHead* keys = keys_of(dict_);
    if (keys->dk_usable <= 0 || watcher_bits(dict_) != 0 ||
        !append_is_sure(self)) {
        return kDeclined;
    }
    const int32_t length = self->length;
    Ref stored = Ref::steal(PyLong_FromLong(length));
    if (!stored) {
        // Nothing changed: the method tries again, and fails as it fails.
        PyErr_Clear();
        return kDeclined;
    }
    // The symbol's hash is cached, the keys are compared by identity and
    // characters, and the entry takes room the table has: no Python code,
    // no allocation.
    if (PyDict_SetItem(dict_, symbol, stored.get()) < 0) [[unlikely]] {
        PyErr_Clear();
        return kDeclined;
    }
    // Sure to succeed, as checked above.
    append_symbol(self, symbol, length);
    grows_list_ = grows_list_first(self);
    ++registered_;
    // The same table, with one entry more for the window to read; one that
    // grew after all is read again.
    if (keys_of(dict_) != keys) [[unlikely]] {
        stale();
    }
    else {
        nentries_ = static_cast<size_t>(keys->dk_nentries);
    }
    return length;
}

void StrTable::set_mode(WindowMode mode) noexcept
{
    mode_ = mode;
    // Measuring starts without the window, the cheaper way where the data
    // are in the caches, until the trials say otherwise.
    chosen_ = mode == WindowMode::on;
    window_on_ = chosen_;
    phase_ = 0;
    runs_ = kRuns;
}

void StrTable::begin() noexcept
{
    span_begin_ = kNoSpan;
    // The first span of a call is not timed: it pays for caches that the
    // code run between calls took.  A trial the last call left unfinished
    // starts again; a call on another table than the trials saw has its
    // trials after the first span (next_span), unless the window was chosen
    // and its table is no smaller than the one it was chosen on.
    warm_ = true;
    if (phase_ < 4) {
        phase_ = 0;
    }
    window_on_ = chosen_;
}

namespace {

int64_t clock_ns() noexcept
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void StrTable::next_span(Py_ssize_t k, Py_ssize_t n) noexcept
{
    const bool whole = k - span_begin_ == kSpan;
    int64_t now = 0;
    if (whole && mode_ == WindowMode::measure) {
        if (warm_) {
            warm_ = false;
        }
        else if (phase_ < 4) {
            // Four trial spans, with, without, without and with the
            // window: a trend along the stream (fewer new symbols as
            // encode goes on) weighs the same on both ways, and each pair
            // of neighbours compares the two ways at nearly one time.
            if (span_start_ == 0 || entries_ != tried_) {
                // Not timed (the list grew past what the loop expected), or
                // the table was replaced meanwhile, its growth's time in
                // the span: the trials start again.
                phase_ = 0;
            }
            else {
                now = clock_ns();
                trial_[phase_] = now - span_start_;
                if (++phase_ == 4) {
                    decide();
                }
            }
        }
        else if (++phase_ >= 4 + runs_) {
            phase_ = 0;
        }
        else if (entries_ != tried_) {
            if (chosen_ && entries_ != nullptr && mask_ >= tried_mask_) {
                // A table at least as large as the one the window was
                // chosen on (most often the same one, grown): it can only
                // miss the caches more, and the window keeps paying.  The
                // trials due at the end of the wait still look again.
                tried_ = entries_;
                tried_mask_ = mask_;
            }
            else {
                phase_ = 0;
            }
        }
        window_on_ =
            !warm_ && phase_ < 4 ? phase_ == 0 || phase_ == 3 : chosen_;
    }
    span_begin_ = k;
    // Only the trials are timed, and only those the loop can finish: a
    // call too short for one reads no clock.
    span_start_ = 0;
    if (mode_ == WindowMode::measure && !warm_ && phase_ < 4 &&
        n - k >= kSpan) {
        span_start_ = now != 0 ? now : clock_ns();
        if (phase_ == 0) {
            tried_ = entries_;
            tried_mask_ = mask_;
        }
    }
}

void StrTable::decide() noexcept
{
    // Each pair names the faster way, with no margin for either: a margin
    // keeps the way it favours wherever the other saves less than it, for
    // all the spans up to the next trial.  encode's table meets its trials
    // as it grows, when the window saves a few percent, and it saves more
    // as the stream goes on and hits outnumber new symbols.  Where the two
    // ways are that close either costs little.
    const auto saves = [](int64_t with, int64_t without) {
        return without > with;
    };
    const bool first = saves(trial_[0], trial_[1]);
    const bool second = saves(trial_[3], trial_[2]);
    // A pause of the machine in any one span (an interrupt, another task
    // on the processor) can only turn one pair; both must agree to change
    // the choice, and to put the next trial further off, which only the
    // table the last choice was made on can earn: encode's table grows, and
    // its later spans, with more hits among them, may choose otherwise.
    if (first == second && first == chosen_ && tried_ == decided_) {
        runs_ = std::min(runs_ * 2, kMaxRuns);
    }
    else {
        runs_ = kRuns;
    }
    decided_ = tried_;
    if (first == second) {
        chosen_ = first;
    }
}

void StrTable::refresh(PyObject* alphabet) noexcept
{
    fresh_ = true;
    grows_list_ = grows_list_first(as_record(alphabet));
    dict_ = nullptr;
    entries_ = nullptr;
    PyObject* dict = as_record(alphabet)->indexes;
    if (!PyDict_CheckExact(dict)) {
        return;
    }
    const DictKeysHead* keys = keys_of(dict);
    if (keys->dk_kind != kStrKeysOnly) {
        return;
    }
    dict_ = dict;
    if (!fast_paths_on.str_window) {
        return;
    }
    // The bounds of the window's reads, from the head: slots below the
    // size, entries below the count used.  A head that does not read as
    // the runtime makes them leaves the window off.
    const unsigned log2 = keys->dk_log2_size;
    const size_t size = size_t{1} << (log2 & 63);
    const Py_ssize_t used = keys->dk_nentries;
    if (log2 >= 40 || keys->dk_log2_index_bytes != log2 + slot_shift(log2) ||
        used < 0 || static_cast<size_t>(used) > usable_entries(size)) {
        return;
    }
    slots_ = reinterpret_cast<const char*>(keys + 1);
    entries_ = reinterpret_cast<const StrEntry*>(
        slots_ + (size_t{1} << keys->dk_log2_index_bytes));
    mask_ = size - 1;
    slot_shift_ = slot_shift(log2);
    nentries_ = static_cast<size_t>(used);
}

}  // namespace mirel::bulk
