// The str table's view: encode's own registration, the window's size and
// the reading of the table's bounds.
#include "strpeek.hpp"

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "caches.hpp"
#include "switches.hpp"

namespace mirel::bulk {

size_t str_window_bytes = 0;
StrTable str_table;

void size_str_window() noexcept
{
    // A quarter of the last-level cache: the table shares it with the
    // stream's own objects, the result and whatever else the machine runs.
    str_window_bytes = last_level_cache_bytes() / 4;
}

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

size_t StrTable::footprint(unsigned log2_size, size_t used) noexcept
{
    constexpr size_t kLine = 64;
    const size_t size = size_t{1} << log2_size;
    return (size << slot_shift(log2_size)) +
           usable_entries(size) * sizeof(StrEntry) + used * 2 * kLine;
}

void StrTable::refresh(PyObject* alphabet) noexcept
{
    fresh_ = true;
    grows_list_ = grows_list_first(as_record(alphabet));
    dict_ = nullptr;
    entries_ = nullptr;
    window_on_ = false;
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
    window_on_ = mode_ == WindowMode::on ||
                 (mode_ == WindowMode::size &&
                  footprint(log2, nentries_) > str_window_bytes);
}

}  // namespace mirel::bulk
