// The check at import of what private_layout.hpp reads.
#include "private_layout.hpp"

#include "ref.hpp"

namespace mirel {

PrivateLayout private_layout;

namespace {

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

/// 1 when a dictionary's version tag changes with each kind of change (an
/// item added, replaced, removed), 0 when not, -1 with an exception set.
int version_tag_changes() noexcept
{
    Ref dict = Ref::steal(PyDict_New());
    Ref one = Ref::steal(PyLong_FromLong(1));
    Ref key = Ref::steal(PyUnicode_FromString("key"));
    if (!dict || !one || !key) {
        return -1;
    }
    uint64_t before = version_tag(dict.get());
    for (int step = 0; step < 3; ++step) {
        const int rc = step == 2
                           ? PyDict_DelItem(dict.get(), key.get())
                           : PyDict_SetItem(dict.get(), key.get(),
                                            step == 0 ? one.get() : key.get());
        if (rc < 0) {
            return -1;
        }
        const uint64_t after = version_tag(dict.get());
        if (after == before) {
            return 0;
        }
        before = after;
    }
    return 1;
}

/// 1 when `find_ascii` finds in a table of str keys what the runtime's
/// lookup finds (keys present, absent, deleted, non-ASCII and empty among
/// them) and `ascii_str_hash` gives an ASCII str's own hash; 0 when not;
/// -1 with an exception set.
int probe_agrees() noexcept
{
    Ref dict = Ref::steal(PyDict_New());
    if (!dict) {
        return -1;
    }
    constexpr long kKeys = 400;
    for (long i = 0; i < kKeys; ++i) {
        // ASCII keys of one to a few dozen characters, and some that are
        // not ASCII, whose probes a value's bytes must pass over.
        Ref key = Ref::steal(
            i % 7 == 3 ? PyUnicode_FromFormat("%s%ld", "\xc3\xa9", i)
                       : PyUnicode_FromFormat(
                             "%.*s%ld", static_cast<int>(i % 37),
                             "abcdefghijklmnopqrstuvwxyz0123456789", i));
        Ref value = Ref::steal(PyLong_FromLong(i));
        if (!key || !value ||
            PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) {
            return -1;
        }
        if (i % 5 == 1 && PyDict_DelItem(dict.get(), key.get()) < 0) {
            return -1;
        }
    }
    Ref empty = Ref::steal(PyUnicode_FromString(""));
    if (!empty || PyDict_SetItem(dict.get(), empty.get(), Py_None) < 0) {
        return -1;
    }
    const StrTableView view = StrTableView::of(dict.get());
    if (view.slots == nullptr) {
        return 0;
    }
    // Every key once more, and as many that were never keys.
    for (long i = -1; i < 2 * kKeys; ++i) {
        Ref key =
            Ref::steal(i < 0 ? Py_NewRef(empty.get())
                             : PyUnicode_FromFormat(
                                   "%.*s%ld", static_cast<int>(i % 37),
                                   "abcdefghijklmnopqrstuvwxyz0123456789", i));
        if (!key) {
            return -1;
        }
        Py_ssize_t n = 0;
        const char* p = PyUnicode_AsUTF8AndSize(key.get(), &n);
        if (p == nullptr) {
            return -1;
        }
        const Py_hash_t hash = ascii_str_hash(p, n);
        if (hash != PyObject_Hash(key.get())) {
            return 0;
        }
        PyObject* want = PyDict_GetItemWithError(dict.get(), key.get());
        if (want == nullptr && PyErr_Occurred()) {
            return -1;
        }
        const StrEntry* e = nullptr;
        const StrTableView::Probe got = view.find_ascii(hash, p, n, &e);
        if (want != nullptr
                ? got != StrTableView::Probe::found || e->me_value != want
                : got != StrTableView::Probe::absent) {
            return 0;
        }
    }
    return 1;
}

}  // namespace

int check_private_layout() noexcept
{
    private_layout = PrivateLayout{};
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
        head_reads(dict.get(), kAnyKeys, 302, 3 * sizeof(PyObject*), window);
    if (general <= 0) {
        return general;
    }
    private_layout.dict_kind = true;
    private_layout.dict_table = window;
    const int versions = version_tag_changes();
    if (versions < 0) {
        return -1;
    }
    private_layout.dict_version = versions == 1;
    if (window) {
        const int watched = watcher_bits_read();
        if (watched < 0) {
            return -1;
        }
        private_layout.dict_watchers = watched == 1;
        const int probes = probe_agrees();
        if (probes < 0) {
            return -1;
        }
        private_layout.dict_probe = probes == 1;
    }
    return 0;
#endif
}

}  // namespace mirel
