// The outputs of the bulk functions.
#include "output.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "../common/ref.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

Int32Buffer::~Int32Buffer()
{
    // Before the array goes (array_'s own destructor, after this body).
    close_view();
}

bool Int32Buffer::open_view() noexcept
{
    if (PyObject_GetBuffer(array_.get(), &view_, PyBUF_WRITABLE) < 0) {
        return false;
    }
    viewing_ = true;
    data_ = static_cast<int32_t*>(view_.buf);
    capacity_ = view_.len / static_cast<Py_ssize_t>(sizeof(int32_t));
    limit_ = std::min(capacity_, next_check_);
    return true;
}

void Int32Buffer::close_view() noexcept
{
    if (viewing_) {
        viewing_ = false;
        data_ = nullptr;
        PyBuffer_Release(&view_);
    }
}

bool Int32Buffer::reserve(Py_ssize_t n) noexcept
{
    if (n <= capacity_) {
        return true;
    }
    if (static_cast<size_t>(n) >
        std::numeric_limits<Py_ssize_t>::max() / sizeof(int32_t)) {
        PyErr_NoMemory();
        return false;
    }
    if (!array_) {
        // A repeat allocates the new array's storage at exactly its size,
        // once: for a sequence of known size the result is all the memory
        // the call adds.
        Ref made = Ref::steal(PySequence_Repeat(state.int32_unit, n));
        if (!made) {
            return false;
        }
        // Before any Python code can run: nothing else holds it yet.
        untracked_ = PyObject_GC_IsTracked(made.get()) == 1;
        if (untracked_) {
            PyObject_GC_UnTrack(made.get());
        }
        array_ = std::move(made);
    }
    else {
        // The array refuses to resize while its buffer is out.  Its own
        // in-place repeat grows it with one reallocation, as its appends
        // do, and copies the items made so far into the new room, which
        // the answers then overwrite.  A failure leaves it as it was.
        close_view();
        const Py_ssize_t times = (n + capacity_ - 1) / capacity_;
        Ref grown = Ref::steal(PySequence_InPlaceRepeat(array_.get(), times));
        if (!grown) {
            return false;
        }
    }
    if (!open_view()) {
        return false;
    }
    if (capacity_ < n) [[unlikely]] {
        // The writes must stay inside the buffer, whatever the repeat gave.
        PyErr_SetString(PyExc_SystemError,
                        "mirel._bulk: the array('i') did not grow");
        return false;
    }
    return true;
}

bool Int32Buffer::make_room_slow() noexcept
{
    if (size_ == next_check_) {
        // The caller's loop notes the item.
        if (!let_others_run()) {
            return false;
        }
        next_check_ += kCheckStride;
        limit_ = std::min(capacity_, next_check_);
    }
    if (size_ == capacity_) {
        return reserve(capacity_ < 8 ? 8 : capacity_ * 2);
    }
    return true;
}

PyObject* Int32Buffer::to_array() noexcept
{
    static_assert(sizeof(int) == sizeof(int32_t));
    if (!array_) {
        // No room was ever made: no item either.
        return PySequence_Repeat(state.int32_unit, 0);
    }
    close_view();
    // The room not used goes, by the array's own slice deletion, which
    // keeps the slack that any array keeps for later appends.  That
    // reallocates the storage, which may fail; every item is applied by
    // now, so the call must not, and the room goes in place instead.
    if (size_ < capacity_ &&
        PySequence_DelSlice(array_.get(), size_, PY_SSIZE_T_MAX) < 0) {
        PyErr_Clear();
        if (!drop_room_in_place()) {
            return nullptr;
        }
    }
    if (untracked_) {
        untracked_ = false;
        PyObject_GC_Track(array_.get());
    }
    return array_.release();
}

bool Int32Buffer::drop_room_in_place() noexcept
{
    PyObject* array = array_.get();
    while (Py_SIZE(array) - size_ >= kInPlaceDrop) {
        if (PyObject_DelItem(array, state.last_items) < 0) {
            return false;
        }
    }
    // -1 is one of the runtime's cached ints: making it allocates nothing.
    Ref last = Ref::steal(PyLong_FromLong(-1));
    if (!last) {
        return false;
    }
    while (Py_SIZE(array) > size_) {
        if (PyObject_DelItem(array, last.get()) < 0) {
            return false;
        }
    }
    return true;
}

bool ListBuilder::start(Py_ssize_t expected) noexcept
{
    list_ = PyList_New(expected);
    if (list_ == nullptr) {
        return false;
    }
    // Before any Python code can run: nothing else holds the list yet.
    PyObject_GC_UnTrack(list_);
    room_ = expected;
    Py_SET_SIZE(list_, 0);
    return true;
}

bool ListBuilder::push_beyond(PyObject* item) noexcept
{
    const int rc = PyList_Append(list_, item);
    Py_DECREF(item);
    return rc == 0;
}

PyObject* ListBuilder::finish() noexcept
{
    PyObject_GC_Track(list_);
    return exchange_field(list_, Ref()).release();
}

}  // namespace mirel::bulk
