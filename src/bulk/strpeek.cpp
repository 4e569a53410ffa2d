// The check of the table head that strpeek.hpp reads.
#include "strpeek.hpp"

#include <cstring>

#include "../common/ref.hpp"

namespace mirel::bulk {

bool str_peek_enabled = false;

namespace {

/// Fills `head` from `dict`'s table (a dictionary made here, whose table no
/// other dictionary shares) when the runtime's own accounting proves that
/// many bytes are there: 1; 0 when it does not; -1 with an exception set.
int read_head(PyObject* dict, DictKeysHead& head) noexcept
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
    if (total - PyDict_Type.tp_basicsize <
        static_cast<Py_ssize_t>(sizeof(DictKeysHead))) {
        return 0;
    }
    std::memcpy(&head, reinterpret_cast<PyDictObject*>(dict)->ma_keys,
                sizeof head);
    return 1;
}

/// Whether `dict`'s head reads as a table of its own of `kind`, whose slots
/// take as many bytes as the runtime gives a table of its size (one byte a
/// slot up to 2**7 slots, then two, four and eight); -1 with an exception
/// set.
int head_reads(PyObject* dict, uint8_t kind) noexcept
{
    DictKeysHead head{};
    const int proven = read_head(dict, head);
    if (proven <= 0) {
        return proven;
    }
    const unsigned log2 = head.dk_log2_size;
    const unsigned width = log2 < 8 ? 0 : log2 < 16 ? 1 : log2 < 32 ? 2 : 3;
    return head.dk_refcnt == 1 && log2 >= 3 && log2 < 64 &&
           head.dk_log2_index_bytes == log2 + width && head.dk_kind == kind;
}

}  // namespace

int check_str_peek() noexcept
{
    str_peek_enabled = false;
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
            const int reads = head_reads(dict.get(), kStrKeysOnly);
            if (reads <= 0) {
                return reads;
            }
        }
    }
    Ref zero = Ref::steal(PyLong_FromLong(0));
    if (!zero || PyDict_SetItem(dict.get(), zero.get(), Py_None) < 0) {
        return -1;
    }
    const int general = head_reads(dict.get(), 0);
    if (general <= 0) {
        return general;
    }
    str_peek_enabled = true;
    return 0;
#endif
}

}  // namespace mirel::bulk
