// Walking the items of any iterable in order, with the item's position for
// the note that a failure carries.
//
// Lists and tuples are read by position.  A list may change while its items
// are used (a symbol's hash can run any Python code), so its size is read
// again before every item, as the list's own iterator does, and a caller
// that runs Python code holds its own reference to the item meanwhile.
//
// Every loop over items stops at every `kCheckStride`-th item to let other
// threads run and to run the signal handlers, so that a long call can be
// interrupted; the handlers (and a collection the runtime runs there) are
// Python code like any other, other threads may change anything too, and
// whatever was read before has to be read again after.
#ifndef MIREL_BULK_ITEMS_HPP
#define MIREL_BULK_ITEMS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common/ref.hpp"

namespace mirel::bulk {

/// Adds the note "at item `k`" to the pending exception.  A note that
/// cannot be added is dropped; the exception stays as it was.
[[gnu::cold]] void note_item(Py_ssize_t k) noexcept;

/// Finds the builtin types whose size `expected_items` may ask for; 0, or
/// -1 with an exception set.
int init_sized_types() noexcept;

/// How many items `seq` is expected to give, up to a bound: its size or
/// length hint where asking runs no Python code (a builtin container or
/// its iterator), else 0.  The per-item loop never asks, so neither a size
/// that raises nor one that lies may change what a bulk call does.
Py_ssize_t expected_items(PyObject* seq) noexcept;

/// Items between two checks for signals.
inline constexpr Py_ssize_t kCheckStride = Py_ssize_t{1} << 12;

/// Whether the loops check for signals before item `k`.
[[gnu::always_inline]] inline bool is_check_point(Py_ssize_t k) noexcept
{
    return (k & (kCheckStride - 1)) == 0 && k != 0;
}

/// Lets other threads run, then runs the signal handlers.  False when one
/// raised, with its exception set.
[[gnu::cold]] bool let_others_run() noexcept;

/// `let_others_run()` before item `k`, noting "at item `k`" on a failure.
[[gnu::cold]] bool check_point(Py_ssize_t k) noexcept;

/// Asks the processor for the object a few items after item `k` of the
/// `n` items of a list or tuple: its head (and, for a str, its cached
/// hash) is read first thing, and the items of a long sequence are seldom
/// near each other.  (Always inlined: a function whose only effect is a
/// prefetch counts as one without effects, and the compiler drops the
/// call.)
[[gnu::always_inline]] inline void prefetch_ahead(PyObject* const* items,
                                                  Py_ssize_t k,
                                                  Py_ssize_t n) noexcept
{
    constexpr Py_ssize_t kAhead = 16;
    if (k + kAhead < n) {
        __builtin_prefetch(items[k + kAhead]);
    }
}

/// What a loop over the items of a list or tuple does before item `k` for
/// the items after it: `f.ahead(items, k, n)` where `f` has its own way,
/// else `prefetch_ahead`.  `items` and `n` are read after the last Python
/// code ran; `f.ahead` must run none.
template <class F>
[[gnu::always_inline]] inline void look_ahead(F& f, PyObject* const* items,
                                              Py_ssize_t k,
                                              Py_ssize_t n) noexcept
{
    if constexpr (requires { f.ahead(items, k, n); }) {
        f.ahead(items, k, n);
    }
    else {
        prefetch_ahead(items, k, n);
    }
}

/// The room of a loop whose output makes its own: nothing to make.
struct NoRoom {
    static bool has_room() noexcept { return true; }
    static bool make_room() noexcept { return true; }
};

/// Calls `f(item)` for each item of `seq` in order, with the item borrowed
/// and valid until `f` runs Python code.  Before each item, `room` is asked
/// to make room for its answer (`has_room()`, then `make_room()`, which may
/// run Python code and fail with an exception set).  Stops at the first
/// failure (`f` returns false with an exception set, or the iteration
/// fails) and notes the failing item's position.  True when every item was
/// handled.  Checks for signals at every `kCheckStride`-th item, unless
/// `room` does (`Checks` false: Int32Buffer::make_room).
template <bool Checks, class Room, class F>
bool for_each_item_in(PyObject* seq, Room& room, F f) noexcept
{
    Py_ssize_t k = 0;
    if (PyList_CheckExact(seq)) {
        for (;; ++k) {
            // Before the size is read: the handlers may change the list.
            if (Checks && is_check_point(k) && !check_point(k)) [[unlikely]] {
                return false;
            }
            if (k >= PyList_GET_SIZE(seq)) {
                return true;
            }
            if (!room.has_room()) [[unlikely]] {
                // Python code may run there: the item is fetched after it.
                if (!room.make_room()) {
                    note_item(k);
                    return false;
                }
                if (k >= PyList_GET_SIZE(seq)) {
                    return true;
                }
            }
            look_ahead(f, reinterpret_cast<PyListObject*>(seq)->ob_item, k,
                       PyList_GET_SIZE(seq));
            if (!f(PyList_GET_ITEM(seq, k))) [[unlikely]] {
                note_item(k);
                return false;
            }
        }
    }
    if (PyTuple_CheckExact(seq)) {
        const Py_ssize_t n = PyTuple_GET_SIZE(seq);
        for (; k < n; ++k) {
            if (Checks && is_check_point(k) && !check_point(k)) [[unlikely]] {
                return false;
            }
            look_ahead(f, reinterpret_cast<PyTupleObject*>(seq)->ob_item, k,
                       n);
            if ((!room.has_room() && !room.make_room()) ||
                !f(PyTuple_GET_ITEM(seq, k))) [[unlikely]] {
                note_item(k);
                return false;
            }
        }
        return true;
    }
    Ref it = Ref::steal(PyObject_GetIter(seq));
    if (!it) {
        return false;
    }
    for (;; ++k) {
        if (Checks && is_check_point(k) && !check_point(k)) [[unlikely]] {
            return false;
        }
        Ref item = Ref::steal(PyIter_Next(it.get()));
        if (!item) {
            if (PyErr_Occurred()) {
                note_item(k);
                return false;
            }
            return true;
        }
        if ((!room.has_room() && !room.make_room()) || !f(item.get()))
            [[unlikely]] {
            note_item(k);
            return false;
        }
    }
}

/// `for_each_item_in` with no room to make.
template <class F>
bool for_each_item(PyObject* seq, F f) noexcept
{
    NoRoom room;
    return for_each_item_in<true>(seq, room, f);
}

/// The same for callers that run Python code with each item: an item of a
/// list is held for the whole of `f`, since that code may take it out of
/// the list.  (A tuple keeps its items, an iterator's item is held anyway.)
template <bool Checks, class Room, class F>
bool for_each_item_held_in(PyObject* seq, Room& room, F f) noexcept
{
    if (PyList_CheckExact(seq)) {
        return for_each_item_in<Checks>(seq, room, [&f](PyObject* item) {
            Ref hold = Ref::newref(item);
            return f(item);
        });
    }
    return for_each_item_in<Checks>(seq, room, f);
}

template <class F>
bool for_each_item_held(PyObject* seq, F f) noexcept
{
    NoRoom room;
    return for_each_item_held_in<true>(seq, room, f);
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_ITEMS_HPP
