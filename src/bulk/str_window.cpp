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
    // A head that does not read as the runtime makes them gives no bounds
    // and leaves the window off.
    table_ = StrTableView::of_keys(keys);
    if (table_.entries == nullptr) {
        return;
    }
    on_ = mode_ == WindowMode::on ||
          (mode_ == WindowMode::size &&
           footprint(keys->dk_log2_size,
                     static_cast<size_t>(table_.nentries)) > str_window_bytes);
}

}  // namespace mirel::bulk
