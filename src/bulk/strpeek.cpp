// The check of the table head that strpeek.hpp reads.
#include "strpeek.hpp"

#include <cstring>

#include "../common/ref.hpp"
#include "../common/register.hpp"
#include "caches.hpp"

namespace mirel::bulk {

bool str_peek_enabled = false;
bool str_window_enabled = false;
bool str_register_enabled = false;
size_t str_window_bytes = 0;
StrTable str_table;

namespace {

/// The entries the runtime gives a table of `size` slots.
constexpr size_t usable_entries(size_t size) noexcept
{
    return (size << 1) / 3;
}

/// The runtime's slot width for a table of 2**`log2` slots, as log2 of
/// its bytes: one byte a slot up to 2**7 slots, then two, four and eight.
constexpr unsigned slot_shift(unsigned log2) noexcept
{
    return log2 < 8 ? 0 : log2 < 16 ? 1 : log2 < 32 ? 2 : 3;
}

/// Fills `head` from `dict`'s table (a dictionary made here, whose table no
/// other dictionary shares) when the runtime's own accounting proves that
/// many bytes are there, and gives in `after` the bytes it counts after the
/// head: 1; 0 when it does not; -1 with an exception set.
int read_head(PyObject* dict, DictKeysHead& head, Py_ssize_t& after) noexcept
{
    // An exact dict's own __sizeof__: the object, and the table it alone
    // uses.  No Python code runs.
    Ref size = Ref::steal(PyObject_CallMethod(dict, "__sizeof__", nullptr));
    if (!size) {
        return -1;
    }
    const Py_ssize_t total = PyLong_AsSsize_t(size.get());
    if (total == -1 && PyErr_Occurred()) {
        return -1;
    }
    after = total - PyDict_Type.tp_basicsize -
            static_cast<Py_ssize_t>(sizeof(DictKeysHead));
    if (after < 0) {
        return 0;
    }
    std::memcpy(&head, reinterpret_cast<PyDictObject*>(dict)->ma_keys,
                sizeof head);
    return 1;
}

/// Whether `dict`'s head reads as a table of its own of `kind` holding
/// `count` entries (none deleted) of `entry_bytes` each, whose slots take
/// as many bytes as the runtime gives a table of its size; -1 with an
/// exception set.  `window` is cleared unless the rest of the head reads
/// as expected too, and the runtime counts exactly the slots and then the
/// entries after it.
int head_reads(PyObject* dict, uint8_t kind, Py_ssize_t count,
               size_t entry_bytes, bool& window) noexcept
{
    DictKeysHead head{};
    Py_ssize_t after = 0;
    const int proven = read_head(dict, head, after);
    if (proven <= 0) {
        return proven;
    }
    const unsigned log2 = head.dk_log2_size;
    if (!(head.dk_refcnt == 1 && log2 >= 3 && log2 < 40 &&
          head.dk_log2_index_bytes == log2 + slot_shift(log2) &&
          head.dk_kind == kind)) {
        return 0;
    }
    const size_t usable = usable_entries(size_t{1} << log2);
    const size_t counted =
        (size_t{1} << head.dk_log2_index_bytes) + usable * entry_bytes;
    if (!(head.dk_nentries == count &&
          head.dk_usable == static_cast<Py_ssize_t>(usable) - count &&
          static_cast<size_t>(after) == counted)) {
        window = false;
    }
    return 1;
}

/// A watcher that is never told of anything: it watches only a dictionary
/// made for the check, which does not change while watched.
int ignore_event(PyDict_WatchEvent /*event*/, PyObject* /*dict*/,
                 PyObject* /*key*/, PyObject* /*value*/) noexcept
{
    return 0;
}

/// Whether a dictionary's watcher bits read as none, then as the one bit of
/// a watcher watching it, then as none again once it stops: 1; 0 when they
/// do not, or no watcher could be had; -1 with an exception set.
int watcher_bits_read() noexcept
{
    const int id = PyDict_AddWatcher(ignore_event);
    if (id < 0) {
        // Every watcher is taken: nothing to check with.
        PyErr_Clear();
        return 0;
    }
    int result = -1;
    Ref dict = Ref::steal(PyDict_New());
    if (dict) {
        const bool none = watcher_bits(dict.get()) == 0;
        if (PyDict_Watch(id, dict.get()) == 0) {
            const bool own = id < 8 && watcher_bits(dict.get()) == (1U << id);
            if (PyDict_Unwatch(id, dict.get()) == 0) {
                result = none && own && watcher_bits(dict.get()) == 0;
            }
        }
    }
    if (PyDict_ClearWatcher(id) < 0) {
        result = -1;
    }
    return result;
}

}  // namespace

int64_t StrTable::register_absent(PyObject* alphabet,
                                  PyObject* symbol) noexcept
{
    // The view is as `update()` read it: `dict_` is the record's
    // dictionary, an exact one of str keys only.
    if (!str_register_enabled || entries_ == nullptr) {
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
    if (!str_window_enabled) {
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

int check_str_peek() noexcept
{
    str_peek_enabled = false;
    str_window_enabled = false;
    str_register_enabled = false;
    // A quarter of the last-level cache: the table shares it with the
    // stream's own objects, the result and whatever else the machine runs.
    str_window_bytes = last_level_cache_bytes() / 4;
#if defined(Py_GIL_DISABLED) || PY_VERSION_HEX < 0x030D0000 || \
    PY_VERSION_HEX >= 0x030E0000
    // Another layout of the keys table, or lookups that take locks.
    return 0;
#else
    if ((Py_Version >> 16) != (PY_VERSION_HEX >> 16) ||
        PyDict_Type.tp_basicsize !=
            static_cast<Py_ssize_t>(sizeof(PyDictObject))) {
        // The public struct, and so the place of its table pointer, is not
        // the running runtime's.
        return 0;
    }
    // One str key, then 300 (a table of two-byte slots), then an int key.
    bool window = true;
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    for (long i = 0; i <= 300; ++i) {
        Ref key = Ref::steal(PyUnicode_FromFormat("k%ld", i));
        if (!key || PyDict_SetItem(dict.get(), key.get(), Py_None) < 0) {
            return -1;
        }
        if (i == 0 || i == 300) {
            const int reads = head_reads(dict.get(), kStrKeysOnly, i + 1,
                                         sizeof(StrEntry), window);
            if (reads <= 0) {
                return reads;
            }
        }
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(dict.get(), zero.get(), Py_None) < 0) {
        return -1;
    }
    // An entry of a general table also holds the key's hash.
    const int general =
        head_reads(dict.get(), 0, 302, 3 * sizeof(PyObject*), window);
    if (general <= 0) {
        return general;
    }
    str_peek_enabled = true;
    str_window_enabled = window;
    if (window) {
        const int watched = watcher_bits_read();
        if (watched < 0) {
            return -1;
        }
        str_register_enabled = watched == 1;
    }
    return 0;
#endif
}

}  // namespace mirel::bulk
