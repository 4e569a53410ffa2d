// Walking the items of an iterable: the note of a failure and the expected
// count.
#include "items.hpp"

#include "state.hpp"

namespace mirel::bulk {

void note_item(Py_ssize_t k) noexcept
{
    PyObject* exc = PyErr_GetRaisedException();
    if (exc == nullptr) {
        return;
    }
    Ref text = Ref::steal(PyUnicode_FromFormat("at item %zd", k));
    Ref done;
    if (text) {
        done = Ref::steal(
            PyObject_CallMethodOneArg(exc, state.add_note, text.get()));
    }
    if (!done) {
        // The item's own error matters more than the note about it.
        PyErr_Clear();
    }
    PyErr_SetRaisedException(exc);
}

Py_ssize_t expected_items(PyObject* seq) noexcept
{
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        return Py_SIZE(seq);
    }
    // A hint is only a hint: room beyond this much is made as items come,
    // so that a wild hint cannot fail a call that would succeed.
    constexpr Py_ssize_t kMostHinted = Py_ssize_t{1} << 20;
    const Py_ssize_t hint = PyObject_LengthHint(seq, 0);
    return hint < kMostHinted ? hint : kMostHinted;
}

}  // namespace mirel::bulk
