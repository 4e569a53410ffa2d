// The argument errors of both modules' functions.
#include "args.hpp"

#include <cstring>

namespace mirel {

// Formats and sets the TypeError for arguments that do not bind, and compares keyword names. The
// error functions return nothing, so the caller must return its own failure value; str_equal
// reports only through its result.
void count_error(const char* name, Py_ssize_t least, Py_ssize_t most,
                 Py_ssize_t given) noexcept
{
    if (least == most) {
        // With least and most both 0 and 2 given: "takes exactly 0 positional arguments (2
        // given)".
        PyErr_Format(
            PyExc_TypeError,
            "%.200s() takes %.8s %zd positional argument%.1s (%zd given)",
            name, "exactly", least, least == 1 ? "" : "s", given);
        return;
    }
    PyErr_Format(PyExc_TypeError,
                 "%.200s() takes from %zd to %zd positional arguments but "
                 "%zd were given",
                 name, least, most, given);
}

void keywords_not_strings(const char* name) noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", name);
}

void unexpected_keyword(const char* name, PyObject* key) noexcept
{
    // %U reads key as a str object, so a key of another type must not reach here.
    PyErr_Format(PyExc_TypeError,
                 "%s() got an unexpected keyword argument '%U'", name, key);
}

void multiple_values(const char* name, PyObject* key) noexcept
{
    PyErr_Format(PyExc_TypeError,
                 "%s() got multiple values for keyword argument '%U'", name,
                 key);
}

void no_keywords(const char* name) noexcept
{
    PyErr_Format(PyExc_TypeError, "%.200s() takes no keyword arguments", name);
}

void bad_argument(const char* name, const char* what, const char* expected,
                  PyObject* x) noexcept
{
    // None is named by value; its type name would read NoneType.
    PyErr_Format(PyExc_TypeError, "%.200s() %.200s must be %.200s, not %.200s",
                 name, what, expected,
                 x == Py_None ? "None" : Py_TYPE(x)->tp_name);
}

bool str_equal(PyObject* a, PyObject* b) noexcept
{
    // Hashing an exact str cannot fail; it computes and caches the hash.
    if (PyObject_Hash(a) != PyObject_Hash(b)) {
        return false;
    }
    const Py_ssize_t len = PyUnicode_GET_LENGTH(a);
    if (len != PyUnicode_GET_LENGTH(b)) {
        return false;
    }
    const int kind = PyUnicode_KIND(a);
    // A str is stored at the narrowest width its characters allow, so different widths mean
    // different text.
    if (kind != static_cast<int>(PyUnicode_KIND(b))) {
        return false;
    }
    // The kind is the bytes per character: 3 characters of kind 2 compare 6 bytes.
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b),
                       static_cast<size_t>(len) * kind) == 0;
}

}  // namespace mirel
