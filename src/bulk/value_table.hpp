// The per-call table of an Arrow column's distinct values: value bytes to
// the one Python object made for them and the answer the alphabet gave.
//
// It lives for one call and belongs to it alone: no Python code can reach
// it, so nothing in it changes behind the loop's back.  What can change is
// the alphabet, whenever Python code runs; the loop then drops every answer
// (`forget`) and keeps the objects, which stay the values they were.
//
// Slots are found by a keyed hash of the value's bytes (value_hash.hpp),
// whose keys come from the process's hash secret: a column made to collide
// can no more make the call quadratic than it can a dict.  Open addressing
// with linear probing; the slot keeps the hash's upper half, so that a probe
// compares bytes only where that matches.
#ifndef MIREL_BULK_VALUE_TABLE_HPP
#define MIREL_BULK_VALUE_TABLE_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "value_hash.hpp"

namespace mirel::bulk::arrow {

/// Whether a column's values are text (str) or binary (bytes).
enum class Kind : uint8_t { str, bytes };

/// One distinct value of the call.
struct Slot {
    PyObject* key = nullptr;  ///< owned; null: the slot is free
    uint32_t meta = 0;   ///< the hash's upper half; bit 0: `answer` is known
    int32_t answer = 0;  ///< an exact int's value, as the method gave it

    bool known() const noexcept { return (meta & 1) != 0; }
    void learn(int32_t a) noexcept
    {
        answer = a;
        meta |= 1;
    }
};
static_assert(sizeof(Slot) == 16);

class ValueTable {
public:
    ValueTable() noexcept = default;
    ValueTable(const ValueTable&) = delete;
    ValueTable& operator=(const ValueTable&) = delete;
    ValueTable(ValueTable&&) = delete;
    ValueTable& operator=(ValueTable&&) = delete;
    ~ValueTable();

    /// Draws the hash's keys; call once per call, first.
    void begin(Kind kind) noexcept;

    /// The hash of `n` bytes at `p`.
    uint64_t hash(const char* p, Py_ssize_t n) const noexcept
    {
        return hash_value(keys_, p, static_cast<size_t>(n));
    }

    /// The slot of the value `p`/`n` (hashed to `h`), made with its object
    /// on first sight: its position, or -1 with an exception set.
    int64_t find_or_add(uint64_t h, const char* p, Py_ssize_t n) noexcept
    {
        const int64_t at = find(h, p, n);
        return at >= 0 ? at : add(h, p, n);
    }

    /// The slot of the value `p`/`n` (hashed to `h`), or -1 when it has
    /// none yet.
    int64_t find(uint64_t h, const char* p, Py_ssize_t n) const noexcept
    {
        if (mask_ != 0) [[likely]] {
            const uint32_t tag = tag_of(h);
            for (uint64_t i = home(tag, mask_);; i = (i + 1) & mask_) {
                Slot& s = slots_[i];
                if (s.key == nullptr) {
                    break;
                }
                if ((s.meta & ~uint32_t{1}) == tag && same_bytes(s.key, p, n))
                    [[likely]] {
                    return static_cast<int64_t>(i);
                }
            }
        }
        return -1;
    }

    /// A slot for a value hashed to `h` that has none yet, holding `key`
    /// (borrowed), an object of the table's kind whose bytes are the
    /// value's: its position, or -1 with an exception set.
    int64_t add_key(uint64_t h, PyObject* key) noexcept;

    /// A slot for the value `p`/`n` (hashed to `h`) that has none yet, with
    /// its object made now: its position, or -1 with an exception set.
    [[gnu::cold]] int64_t add(uint64_t h, const char* p,
                              Py_ssize_t n) noexcept;

    Slot& at(int64_t i) noexcept { return slots_[i]; }

    Kind kind() const noexcept { return kind_; }

    /// The bytes of the slots.
    uint64_t bytes() const noexcept
    {
        return mask_ == 0 ? 0 : (mask_ + 1) * sizeof(Slot);
    }

    /// Whether the table grew (its slots moved) since the last question.
    bool grew() noexcept { return std::exchange(grew_, false); }

    /// Asks the processor for the first slot of a value hashed to `h`.
    void fetch_slot(uint64_t h) const noexcept
    {
        __builtin_prefetch(slots_ + home(tag_of(h), mask_));
    }

    /// Asks the processor for the key of the first slot of a value hashed
    /// to `h`, where that slot is taken by a value of the same tag: the
    /// slot itself, asked for by `fetch_slot` before, has arrived by then.
    void fetch_key(uint64_t h) const noexcept
    {
        if (mask_ == 0) {
            return;
        }
        const uint32_t tag = tag_of(h);
        const Slot& s = slots_[home(tag, mask_)];
        if (s.key != nullptr && (s.meta & ~uint32_t{1}) == tag) {
            __builtin_prefetch(s.key);
        }
    }

    /// Makes room for `n` more distinct values at once, where the caller
    /// knows that bound (a dictionary's size): the table is then sized
    /// once, with no growth, whose old and new slots would both be held
    /// while it copies.  False with MemoryError.
    bool reserve(uint64_t n) noexcept;

    /// Drops every answer: the alphabet may have changed.
    void forget() noexcept;

    /// Replaces the object of slot `i` by `other` (borrowed), an object of
    /// the same type with the same bytes (the alphabet's own key), so that
    /// the call holds no second copy of a value the alphabet holds.
    void share(int64_t i, PyObject* other) noexcept;

    /// Whether `obj` is an exact str or bytes (of the table's kind) whose
    /// bytes are those at `p`/`n`.
    bool same_bytes(PyObject* obj, const char* p, Py_ssize_t n) const noexcept
    {
        // The keys made here and those shared from the alphabet are exact
        // ASCII str or exact bytes, all but a non-ASCII str: read in place.
        if (kind_ == Kind::str) {
            if (PyUnicode_CheckExact(obj) && PyUnicode_IS_ASCII(obj))
                [[likely]] {
                return PyUnicode_GET_LENGTH(obj) == n &&
                       arrow::same_bytes(
                           static_cast<const char*>(PyUnicode_DATA(obj)), p,
                           static_cast<size_t>(n));
            }
        }
        else if (PyBytes_CheckExact(obj)) [[likely]] {
            return PyBytes_GET_SIZE(obj) == n &&
                   arrow::same_bytes(PyBytes_AS_STRING(obj), p,
                                     static_cast<size_t>(n));
        }
        return same_other(obj, p, n);
    }

private:
    bool same_other(PyObject* obj, const char* p, Py_ssize_t n) const noexcept;
    bool room_for_one() noexcept;
    int64_t place(uint64_t h, PyObject* key) noexcept;
    bool grow() noexcept;
    bool grow_to(uint64_t size) noexcept;
    bool grow_in_place(uint64_t size) noexcept;
    // A slot still to place while the table grows in place has its key's
    // address made odd (an object's address is even), by pointer steps.
    static PyObject* mark(PyObject* key) noexcept
    {
        return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(key) + 1);
    }
    static bool marked(const PyObject* key) noexcept
    {
        return (reinterpret_cast<uintptr_t>(key) & 1) != 0;
    }
    static PyObject* unmark(PyObject* key) noexcept
    {
        return reinterpret_cast<PyObject*>(reinterpret_cast<char*>(key) - 1);
    }
    static bool fits(uint64_t used, uint64_t slots) noexcept;
    static uint32_t tag_of(uint64_t h) noexcept
    {
        return static_cast<uint32_t>(h >> 32) & ~uint32_t{1};
    }
    /// A value's first slot, told by its tag alone: growing the table
    /// places each slot again without reading its key.
    static uint64_t home(uint32_t tag, uint64_t mask) noexcept
    {
        return (tag >> 1) & mask;
    }

    HashKeys keys_;
    Kind kind_ = Kind::str;
    Slot* slots_ = nullptr;
    uint64_t mask_ = 0;  ///< slots - 1, or 0 before the first value
    uint64_t used_ = 0;
    bool grew_ = false;
};

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_VALUE_TABLE_HPP
