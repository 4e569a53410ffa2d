// Walking the items of an iterable: the note of a failure and the expected
// count.
#include "items.hpp"

#include <array>

#include "bulk.hpp"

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

namespace {

/// Builtin types whose size (or length hint) is a field of their own or of
/// a builtin container they walk: asking for it runs no Python code.  Lists
/// and tuples are read directly; the rest are found at initialisation.
constexpr size_t kSizedTypes = 24;
std::array<PyTypeObject*, kSizedTypes> sized_types{};
size_t sized_count = 0;

/// Adds `type` to the sized types; false with SystemError when the table
/// is full.  (Tested here, not by std::array::at, whose throw the C++
/// runtime offers only from a later symbol version than the wheel's tag
/// allows.)
bool add_sized_type(PyTypeObject* type) noexcept
{
    if (sized_count == sized_types.size()) {
        PyErr_SetString(PyExc_SystemError,
                        "mirel._bulk: more sized types than kSizedTypes");
        return false;
    }
    sized_types[sized_count++] = type;
    return true;
}

bool add_sized(PyObject* sample, bool also_iterator) noexcept
{
    Ref held = Ref::steal(sample);
    if (!held) {
        return false;
    }
    // Builtin static types: they live as long as the process.
    if (!add_sized_type(Py_TYPE(held.get()))) {
        return false;
    }
    if (also_iterator) {
        Ref it = Ref::steal(PyObject_GetIter(held.get()));
        if (!it) {
            return false;
        }
        return add_sized_type(Py_TYPE(it.get()));
    }
    return true;
}

bool is_sized(PyTypeObject* type) noexcept
{
    for (size_t i = 0; i < sized_count; ++i) {
        if (sized_types[i] == type) {
            return true;
        }
    }
    return false;
}

}  // namespace

int init_sized_types() noexcept
{
    sized_count = 0;
    // An iterator of a list and of a tuple; a str of one byte and of two
    // bytes a character (their iterators differ), a range, a dictionary,
    // its three views and a set, each with its iterator.
    Ref dict = Ref::steal(PyDict_New());
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!dict || !zero) {
        return -1;
    }
    auto* range = reinterpret_cast<PyObject*>(&PyRange_Type);
    const bool ok =
        add_sized(PyList_New(0), true) && add_sized(PyTuple_New(0), true) &&
        add_sized(PyUnicode_FromString("a"), true) &&
        add_sized(PyUnicode_FromString("\u0153"), true) &&
        add_sized(PyObject_CallOneArg(range, zero.get()), true) &&
        add_sized(Py_NewRef(dict.get()), true) &&
        add_sized(PyObject_CallMethod(dict.get(), "keys", nullptr), false) &&
        add_sized(PyObject_CallMethod(dict.get(), "values", nullptr), false) &&
        add_sized(PyObject_CallMethod(dict.get(), "items", nullptr), false) &&
        add_sized(PySet_New(nullptr), true);
    return ok ? 0 : -1;
}

Py_ssize_t expected_items(PyObject* seq) noexcept
{
    if (PyList_CheckExact(seq) || PyTuple_CheckExact(seq)) {
        return Py_SIZE(seq);
    }
    if (!is_sized(Py_TYPE(seq))) {
        return 0;
    }
    // A hint is only a hint: room beyond this much is made as items come,
    // so that a large one cannot fail a call that would succeed.
    constexpr Py_ssize_t kMostHinted = Py_ssize_t{1} << 20;
    const Py_ssize_t hint = PyObject_LengthHint(seq, 0);
    if (hint < 0) {
        // The size of a range beyond Py_ssize_t: the loop never asks.
        PyErr_Clear();
        return 0;
    }
    return hint < kMostHinted ? hint : kMostHinted;
}

bool let_others_run() noexcept
{
    // As the interpreter does between bytecodes: other threads may take
    // their turn, and whatever they change is read again afterwards, as
    // after any Python code.  Nothing of the call is reachable meanwhile
    // (the outputs are private until handed over).
    Py_BEGIN_ALLOW_THREADS Py_END_ALLOW_THREADS return PyErr_CheckSignals() >=
        0;
}

bool check_point(Py_ssize_t k) noexcept
{
    if (!let_others_run()) {
        note_item(k);
        return false;
    }
    return true;
}

}  // namespace mirel::bulk
