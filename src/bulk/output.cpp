// The outputs of the bulk functions.
#include "output.hpp"

#include <algorithm>
#include <limits>

#include "../common/ref.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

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
    void* grown =
        PyMem_Realloc(data_, static_cast<size_t>(n) * sizeof(int32_t));
    if (grown == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    data_ = static_cast<int32_t*>(grown);
    capacity_ = n;
    limit_ = std::min(capacity_, next_check_);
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

PyObject* Int32Buffer::to_array() const noexcept
{
    static_assert(sizeof(int) == sizeof(int32_t));
    Ref array =
        Ref::steal(PyObject_CallOneArg(state.array_type, state.typecode));
    if (!array || size_ == 0) {
        return array.release();
    }
    // One copy of the whole run through the array's own frombytes.
    Ref view = Ref::steal(PyMemoryView_FromMemory(
        reinterpret_cast<char*>(data_),
        size_ * static_cast<Py_ssize_t>(sizeof(int32_t)), PyBUF_READ));
    if (!view) {
        return nullptr;
    }
    Ref done = Ref::steal(
        PyObject_CallMethodOneArg(array.get(), state.frombytes, view.get()));
    if (!done) {
        return nullptr;
    }
    return array.release();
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
