// The window's size rule and the reading of its bounds from a table's head.
#include "str_window.hpp"

#include "caches.hpp"

namespace mirel::bulk {

size_t str_window_bytes = 0;

void size_str_window() noexcept
{
    // A quarter of the last-level cache: the table shares it with the
    // stream's own objects, the result and whatever else the machine runs.
    str_window_bytes = last_level_cache_bytes() / 4;
}

size_t StrWindow::footprint(unsigned log2_size, size_t used) noexcept
{
    constexpr size_t kLine = 64;
    const size_t size = size_t{1} << log2_size;
    return (size << slot_shift(log2_size)) +
           usable_entries(size) * sizeof(StrEntry) + used * 2 * kLine;
}

void StrWindow::read(const DictKeysHead* keys) noexcept
{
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
    on_ = mode_ == WindowMode::on ||
          (mode_ == WindowMode::size &&
           footprint(log2, nentries_) > str_window_bytes);
}

}  // namespace mirel::bulk
