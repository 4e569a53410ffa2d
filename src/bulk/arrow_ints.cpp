// decode over an Arrow column of integers.
#include "arrow_ints.hpp"

#include <cstring>

#include "../common/ref.hpp"
#include "arrow_import.hpp"
#include "arrow_layout.hpp"
#include "items.hpp"
#include "output.hpp"

namespace mirel::bulk::arrow {

namespace {

// Decodes a column of integers into a list by one of two paths. decode_column opens the column and
// settles its integer type from the schema, then picks the path by method. For the base method,
// gather copies the chunks into one int64 buffer that bulk_decode reads; for an override, each
// value becomes an int and is passed to it. Both paths walk the chunks through each_chunk with a
// counter that runs on across chunks, so an error is noted at the item's place in the column.
// Reading uses the column up, so just one path may run on it.
[[gnu::cold]] bool refuse_type(const ArrowSchema& schema) noexcept
{
    // A dictionary column is named by its values, not its indices: int32 indices over "u" give
    // "'u' (string) in a dictionary".
    const ArrowSchema& shown =
        schema.dictionary != nullptr ? *schema.dictionary : schema;
    Ref name = Ref::steal(
        describe_format(shown.format == nullptr ? "" : shown.format));
    // With no name, the exception from making it stays set.
    if (name) {
        PyErr_Format(PyExc_TypeError,
                     "cannot decode an Arrow column of type %U%s: decode "
                     "reads columns of integers",
                     name.get(),
                     schema.dictionary != nullptr ? " in a dictionary" : "");
    }
    return false;
}

/// The type of the column's values; false with TypeError for any other.
bool column_type(const Column& column, IntType& type) noexcept
{
    const ArrowSchema& schema = column.schema();
    // The dictionary test must come first: such a column's own format is that of its indices, so
    // "i" would pass int_type and positions would be decoded as values.
    if (schema.dictionary != nullptr || !int_type(schema.format, type)) {
        return refuse_type(schema);
    }
    return true;
}

/// A uint64 beyond the int64 range, at item `k`: get_symbol refuses it,
/// and so does the call.
[[gnu::cold]] bool too_big(PyObject* alphabet, uint64_t v,
                           Py_ssize_t k) noexcept
{
    // The real call is made so that the error raised is the one get_symbol itself gives.
    Ref index = Ref::steal(PyLong_FromUnsignedLongLong(v));
    Ref answer;
    if (index) {
        answer = Ref::steal(get_symbol_call(alphabet, index.get()));
    }
    // Should the call answer after all, the answer is dropped and an exception set, as returning
    // false promises one.
    if (answer) {
        answer.reset();
        PyErr_SetString(PyExc_OverflowError, "index out of range");
    }
    note_item(k);
    return false;
}

/// Runs `each` over the column's chunks in order, each read as integers of
/// `type`: true once all ran, false with an exception set (a failure of
/// the producer noted at item `k`, which `each` advances).
template <class Each>
bool each_chunk(Column& column, IntType type, const Py_ssize_t& k,
                const Each& each) noexcept
{
    // One owner serves all rounds: next() releases the old chunk before filling it, so `each` must
    // keep no pointer from its Ints.
    OwnedArray chunk;
    for (;;) {
        const int got = column.next(chunk);
        if (got <= 0) {
            if (got < 0) {
                note_item(k);
            }
            return got == 0;
        }
        Ints in;
        if (!in.take(*chunk, type) || !each(in)) {
            return false;
        }
    }
}

/// The column's values as one buffer of int64 (a null as -1) in a
/// bytearray; null with an exception set.
PyObject* gather(PyObject* alphabet, Column& column, IntType type) noexcept
{
    Ref store = Ref::steal(PyByteArray_FromStringAndSize(nullptr, 0));
    if (!store) {
        return nullptr;
    }
    Py_ssize_t k = 0;
    const bool read = each_chunk(column, type, k, [&](const Ints& in) {
        constexpr auto kMost =
            static_cast<int64_t>(PY_SSIZE_T_MAX / sizeof(int64_t));
        // Compared as a subtraction, since k + in.length could overflow; k itself stays within
        // kMost.
        if (in.length > kMost - k ||
            PyByteArray_Resize(store.get(),
                               (k + in.length) * static_cast<Py_ssize_t>(
                                                     sizeof(int64_t))) < 0) {
            // The length test fails without an exception, while a failed resize has set its own.
            if (!PyErr_Occurred()) {
                PyErr_NoMemory();
            }
            return false;
        }
        // No one else holds the bytearray: the Python code run at the check
        // points cannot resize it.
        char* out = PyByteArray_AS_STRING(store.get());
        // `out` is taken after the resize, which may move the bytes.
        for (int64_t i = 0; i < in.length; ++i, ++k) {
            if (is_check_point(k) && !check_point(k)) [[unlikely]] {
                return false;
            }
            bool big = false;
            const int64_t v = in.is_null(i) ? -1 : in.at(i, big);
            if (big) [[unlikely]] {
                too_big(alphabet, in.at_unsigned(i), k);
                return false;
            }
            // Placed by k, not i: after a first chunk of 3 items, the second starts at byte 24.
            std::memcpy(out + k * sizeof(int64_t), &v, sizeof v);
        }
        return true;
    });
    if (!read) {
        return nullptr;
    }
    return store.release();
}

PyObject* decode_by_record(PyObject* alphabet, Column& column, IntType type,
                           PyObject* fallback) noexcept
{
    Ref store = Ref::steal(gather(alphabet, column, type));
    if (!store) {
        return nullptr;
    }
    Ref bytes = Ref::steal(PyMemoryView_FromObject(store.get()));
    if (!bytes) {
        return nullptr;
    }
    // The cast views the same bytes as native signed 64-bit items, without copying; it needs a
    // whole number of them, which gather ensures.
    Ref values =
        Ref::steal(PyObject_CallMethod(bytes.get(), "cast", "s", "q"));
    if (!values) {
        return nullptr;
    }
    PyObject* args[3] = {alphabet, values.get(), fallback};
    // args only borrows its objects; the Refs above keep the buffer and its views alive through
    // the call.
    return bulk_decode(nullptr, args, 3, nullptr);
}

PyObject* decode_by_method(const ItemMethod& method, Column& column,
                           IntType type, PyObject* fallback) noexcept
{
    ListBuilder out;
    if (!out.start(0)) {
        return nullptr;
    }
    Py_ssize_t k = 0;
    const bool read = each_chunk(column, type, k, [&](const Ints& in) {
        for (int64_t i = 0; i < in.length; ++i, ++k) {
            if (is_check_point(k) && !check_point(k)) [[unlikely]] {
                return false;
            }
            PyObject* answer;
            // A null never reaches the method, so an override cannot see or answer it.
            if (in.is_null(i)) {
                answer = Py_NewRef(fallback);
            }
            else {
                bool big = false;
                const int64_t v = in.at(i, big);
                // For a big value `at` gives 0, so it is read again unsigned: 2^63 reaches the
                // method as 9223372036854775808, not as 0.
                Ref index = Ref::steal(
                    big ? PyLong_FromUnsignedLongLong(in.at_unsigned(i))
                        : PyLong_FromLongLong(v));
                answer = index ? method.call(index.get()) : nullptr;
                // None from the method means no symbol: its reference is swapped for a new one to
                // the fallback.
                if (answer == Py_None) {
                    Py_DECREF(answer);
                    answer = Py_NewRef(fallback);
                }
            }
            // A failed int or call arrives here as a null answer.
            if (!out.push(answer)) [[unlikely]] {
                note_item(k);
                return false;
            }
        }
        return true;
    });
    return read ? out.finish() : nullptr;
}

}  // namespace

PyObject* decode_column(PyObject* alphabet, PyObject* column,
                        const ItemMethod& method, PyObject* fallback) noexcept
{
    Column source;
    IntType type;
    // The schema can be read only once open has succeeded.
    if (!source.open(column) || !column_type(source, type)) {
        return nullptr;
    }
    if (method.is_base()) {
        return decode_by_record(alphabet, source, type, fallback);
    }
    return decode_by_method(method, source, type, fallback);
}

}  // namespace mirel::bulk::arrow
