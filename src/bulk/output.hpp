// The outputs of the bulk functions: an array('i') of 32-bit indexes and a
// list, each filled in place.
#ifndef MIREL_BULK_OUTPUT_HPP
#define MIREL_BULK_OUTPUT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "../common/ref.hpp"
#include "items.hpp"

namespace mirel::bulk {

/// 32-bit indexes written straight into the storage of the array('i') that
/// is handed over at the end, so that the items cost no Python object each
/// and the run is never copied.
///
/// The array is made, grown and trimmed only by its own operations (repeat,
/// in-place repeat, slice deletion), and written through a writable buffer
/// of its own, which is released before each resize and taken again after:
/// the array's storage stays the array's business.  Until it is handed over
/// the array is out of the collector's sight, so no Python code run
/// meanwhile (a symbol's __hash__, a __del__ run by a collection) can reach
/// it through gc.get_objects and change it under the writes; the buffer held
/// meanwhile would make the array refuse a resize even then.
class Int32Buffer {
public:
    Int32Buffer() noexcept = default;
    Int32Buffer(const Int32Buffer&) = delete;
    Int32Buffer& operator=(const Int32Buffer&) = delete;
    Int32Buffer(Int32Buffer&&) = delete;
    Int32Buffer& operator=(Int32Buffer&&) = delete;
    ~Int32Buffer();

    /// Makes room for `n` items in all; false with MemoryError.
    bool reserve(Py_ssize_t n) noexcept;

    /// Makes room for one more item, and at every `kCheckStride`-th item
    /// runs the signal handlers (and lets other threads run) first: the one
    /// test per item serves both.  False with MemoryError, or with the
    /// handler's exception.  Called before the method that gives the item:
    /// a failure then leaves the item unapplied, as the note "at item k"
    /// says.
    bool make_room() noexcept
    {
        if (!has_room()) [[unlikely]] {
            return make_room_slow();
        }
        return true;
    }

    /// Whether `make_room()` has nothing to do: neither grows nor runs
    /// Python code.
    bool has_room() const noexcept { return size_ != limit_; }

    /// Adds `v` into the room `make_room()` made.
    void put(int32_t v) noexcept { data_[size_++] = v; }

    /// The array('i') holding the items, handed over (once), or null with
    /// an exception set.  Once every item is applied it cannot fail for
    /// lack of memory: a call whose items are all applied succeeds.
    PyObject* to_array() noexcept;

    /// The most items an array drops from its end without reallocating its
    /// storage (it reallocates on shrinking by 16 or more at once).
    static constexpr Py_ssize_t kInPlaceDrop = 15;

private:
    /// Drops the room not used a few items at a time, which the array does
    /// in place: no allocation, so no failure for lack of memory.
    [[gnu::cold]] bool drop_room_in_place() noexcept;

    [[gnu::cold]] bool make_room_slow() noexcept;
    /// Takes the array's buffer for writing and reads the room from it.
    bool open_view() noexcept;
    void close_view() noexcept;

    Ref array_;         ///< untracked while it is built
    Py_buffer view_{};  ///< the array's buffer, while `viewing_`
    bool viewing_ = false;
    bool untracked_ = false;   ///< taken out of the collector's sight
    int32_t* data_ = nullptr;  ///< the buffer's items, while `viewing_`
    Py_ssize_t size_ = 0;
    Py_ssize_t capacity_ = 0;  ///< the array's size: the room made
    Py_ssize_t next_check_ = kCheckStride;  ///< the next check point
    Py_ssize_t limit_ = 0;  ///< the lesser of `capacity_` and `next_check_`
};

/// A list that is given its items one by one, in order.  Room for the
/// expected count is made at the start; the list's size counts only the
/// items given, so the list is whole at every point and dies cleanly on a
/// failure.  It stays out of the collector's sight until it is handed over:
/// Python code run meanwhile (an index's __int__, a __del__ run by a
/// collection) could otherwise reach it through gc.get_referrers and
/// resize it under the builder, which writes into the room it made.
class ListBuilder {
public:
    ListBuilder() noexcept = default;
    ListBuilder(const ListBuilder&) = delete;
    ListBuilder& operator=(const ListBuilder&) = delete;
    ListBuilder(ListBuilder&&) = delete;
    ListBuilder& operator=(ListBuilder&&) = delete;

    /// False with MemoryError.
    bool start(Py_ssize_t expected) noexcept;
    ~ListBuilder() { Py_XDECREF(list_); }

    /// Adds `item` (stolen, may be null after a failure: then false).
    bool push(PyObject* item) noexcept
    {
        if (item == nullptr) [[unlikely]] {
            return false;
        }
        const Py_ssize_t size = Py_SIZE(list_);
        if (size < room_) [[likely]] {
            PyList_SET_ITEM(list_, size, item);
            Py_SET_SIZE(list_, size + 1);
            return true;
        }
        return push_beyond(item);
    }

    /// How many more items fit in the room made at the start.
    Py_ssize_t room_left() const noexcept { return room_ - Py_SIZE(list_); }

    /// The `room_left()` free slots after the items given so far, for a
    /// loop that fills them while no Python code runs (each item a reference
    /// the loop has taken or will take before any does) and then counts
    /// them in with `filled`: the list's size is written once a run, not
    /// once an item, where every write of a reference count could alias it.
    PyObject** free_slots() noexcept
    {
        return PySequence_Fast_ITEMS(list_) + Py_SIZE(list_);
    }

    /// Counts in the first `count` slots of `free_slots()`.
    void filled(Py_ssize_t count) noexcept
    {
        Py_SET_SIZE(list_, Py_SIZE(list_) + count);
    }

    /// Hands the list over.
    PyObject* finish() noexcept;

private:
    [[gnu::cold]] bool push_beyond(PyObject* item) noexcept;

    PyObject* list_ = nullptr;
    Py_ssize_t room_ = 0;
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_OUTPUT_HPP
