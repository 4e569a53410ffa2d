// The per-call table of an Arrow column's distinct values.
#include "value_table.hpp"

#include <cstring>
#include <utility>

#include "bulk.hpp"
#include "switches.hpp"

namespace mirel::bulk::arrow {

namespace {

constexpr uint64_t kFirstSlots = 64;

/// The table grows past this many tenths full.
constexpr uint64_t kMaxLoadTenths = 7;

/// A table of at most this many slots grows past a quarter full: a hit's
/// probe then seldom goes past its first slot, for little memory.
constexpr uint64_t kSparseSlots = 4096;

/// The bytes of an exact str of ours: its characters if ASCII, else the
/// UTF-8 form it keeps (made when the key was, so reading it allocates
/// nothing).
bool str_bytes(PyObject* s, const char*& p, Py_ssize_t& n) noexcept
{
    if (PyUnicode_IS_ASCII(s)) {
        p = static_cast<const char*>(PyUnicode_DATA(s));
        n = PyUnicode_GET_LENGTH(s);
        return true;
    }
    p = PyUnicode_AsUTF8AndSize(s, &n);
    if (p == nullptr) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace

ValueTable::~ValueTable()
{
    if (slots_ == nullptr) {
        return;
    }
    // The keys are exact str and bytes: releasing them runs no Python code.
    for (uint64_t i = 0; i <= mask_; ++i) {
        Py_XDECREF(slots_[i].key);
    }
    PyMem_Free(slots_);
}

void ValueTable::begin(Kind kind) noexcept
{
    kind_ = kind;
    keys_ = HashKeys::from_runtime();
}

bool ValueTable::same_other(PyObject* obj, const char* p,
                            Py_ssize_t n) const noexcept
{
    const char* q;
    Py_ssize_t m;
    if (kind_ == Kind::str) {
        if (!PyUnicode_CheckExact(obj) || !str_bytes(obj, q, m)) {
            return false;
        }
    }
    else {
        if (!PyBytes_CheckExact(obj)) {
            return false;
        }
        q = PyBytes_AS_STRING(obj);
        m = PyBytes_GET_SIZE(obj);
    }
    return m == n && std::memcmp(p, q, static_cast<size_t>(n)) == 0;
}

bool ValueTable::grow() noexcept
{
    return grow_to(mask_ == 0 ? kFirstSlots : (mask_ + 1) * 2);
}

bool ValueTable::fits(uint64_t used, uint64_t slots) noexcept
{
    return slots <= kSparseSlots ? used * 4 <= slots
                                 : used * 10 <= slots * kMaxLoadTenths;
}

bool ValueTable::reserve(uint64_t n) noexcept
{
    if (n > static_cast<uint64_t>(PY_SSIZE_T_MAX) / sizeof(Slot) ||
        used_ + n > static_cast<uint64_t>(PY_SSIZE_T_MAX) / sizeof(Slot)) {
        PyErr_NoMemory();
        return false;
    }
    const uint64_t want = used_ + n;
    uint64_t size = mask_ == 0 ? kFirstSlots : mask_ + 1;
    while (!fits(want, size)) {
        size *= 2;
    }
    return size == mask_ + 1 || grow_to(size);
}

bool ValueTable::grow_to(uint64_t size) noexcept
{
    if (size > PY_SSIZE_T_MAX / sizeof(Slot)) {
        PyErr_NoMemory();
        return false;
    }
    if (slots_ != nullptr && fast_paths_on.arrow_grow) {
        return grow_in_place(size);
    }
    auto* fresh = static_cast<Slot*>(PyMem_Calloc(size, sizeof(Slot)));
    if (fresh == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    const uint64_t mask = size - 1;
    if (slots_ != nullptr) {
        for (uint64_t i = 0; i <= mask_; ++i) {
            const Slot& s = slots_[i];
            if (s.key == nullptr) {
                continue;
            }
            uint64_t j = home(s.meta & ~uint32_t{1}, mask);
            while (fresh[j].key != nullptr) {
                j = (j + 1) & mask;
            }
            fresh[j] = s;
        }
        PyMem_Free(slots_);
    }
    slots_ = fresh;
    mask_ = mask;
    grew_ = true;
    return true;
}

bool ValueTable::grow_in_place(uint64_t size) noexcept
{
    // The slots are extended where they are (a large block is remapped, not
    // copied), so the old slots and the new are never held side by side.
    // A failure leaves the table as it was.
    const uint64_t old = mask_ + 1;
    auto* more =
        static_cast<Slot*>(PyMem_Realloc(slots_, size * sizeof(Slot)));
    if (more == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    slots_ = more;
    std::memset(static_cast<void*>(slots_ + old), 0,
                (size - old) * sizeof(Slot));
    mask_ = size - 1;
    grew_ = true;
    ++fast_path_counts.arrow_grown;
    // Every slot taken before is marked as still to place (a key's address
    // is even), then placed in turn: a value goes to the first slot from
    // its home that is free or still to place, and takes the place of the
    // latter, whose value is placed next.  A slot placed is never moved
    // again, so each value's run from its home holds no free slot.
    for (uint64_t i = 0; i < old; ++i) {
        if (slots_[i].key != nullptr) {
            slots_[i].key = mark(slots_[i].key);
        }
    }
    for (uint64_t i = 0; i < old; ++i) {
        if (!marked(slots_[i].key)) {
            continue;
        }
        Slot moving = slots_[i];
        moving.key = unmark(moving.key);
        slots_[i].key = nullptr;
        for (;;) {
            uint64_t j = home(moving.meta & ~uint32_t{1}, mask_);
            while (slots_[j].key != nullptr && !marked(slots_[j].key)) {
                j = (j + 1) & mask_;
            }
            if (slots_[j].key == nullptr) {
                slots_[j] = moving;
                break;
            }
            Slot next = slots_[j];
            slots_[j] = moving;
            moving = next;
            moving.key = unmark(moving.key);
        }
    }
    return true;
}

bool ValueTable::room_for_one() noexcept
{
    const uint64_t slots = mask_ + 1;
    if (mask_ == 0 || !fits(used_ + 1, slots)) {
        return grow();
    }
    return true;
}

int64_t ValueTable::place(uint64_t h, PyObject* key) noexcept
{
    uint64_t i = home(tag_of(h), mask_);
    while (slots_[i].key != nullptr) {
        i = (i + 1) & mask_;
    }
    slots_[i] = Slot{key, tag_of(h), 0};
    ++used_;
    return static_cast<int64_t>(i);
}

int64_t ValueTable::add_key(uint64_t h, PyObject* key) noexcept
{
    if (!room_for_one()) {
        return -1;
    }
    return place(h, Py_NewRef(key));
}

int64_t ValueTable::add(uint64_t h, const char* p, Py_ssize_t n) noexcept
{
    if (!room_for_one()) {
        return -1;
    }
    PyObject* key;
    if (kind_ == Kind::str) {
        key = PyUnicode_DecodeUTF8(p, n, "strict");
        // The UTF-8 form of a non-ASCII key is made now, once, so that
        // comparing with it later allocates nothing.
        Py_ssize_t ignored;
        if (key != nullptr && !PyUnicode_IS_ASCII(key) &&
            PyUnicode_AsUTF8AndSize(key, &ignored) == nullptr) {
            Py_CLEAR(key);
        }
    }
    else {
        key = PyBytes_FromStringAndSize(p, n);
    }
    if (key == nullptr) {
        return -1;
    }
    return place(h, key);
}

void ValueTable::forget() noexcept
{
    if (slots_ == nullptr) {
        return;
    }
    for (uint64_t i = 0; i <= mask_; ++i) {
        slots_[i].meta &= ~uint32_t{1};
    }
}

void ValueTable::share(int64_t i, PyObject* other) noexcept
{
    Slot& s = slots_[i];
    if (other == s.key) {
        return;
    }
    // Only where comparing with it needs no UTF-8 form of its own.
    const bool plain = kind_ == Kind::str ? PyUnicode_CheckExact(other) &&
                                                PyUnicode_IS_ASCII(other)
                                          : PyBytes_CheckExact(other);
    if (!plain) {
        return;
    }
    const char* p = nullptr;
    Py_ssize_t n = 0;
    if (kind_ == Kind::str) {
        str_bytes(s.key, p, n);
    }
    else {
        p = PyBytes_AS_STRING(s.key);
        n = PyBytes_GET_SIZE(s.key);
    }
    if (!same_bytes(other, p, n)) {
        return;
    }
    PyObject* old = std::exchange(s.key, Py_NewRef(other));
    Py_DECREF(old);
}

}  // namespace mirel::bulk::arrow
