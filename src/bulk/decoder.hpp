// decode's decoder: what the record answers for an index, and the symbol
// for one index object or buffer value, from the record where it answers
// and through get_symbol where only get_symbol can.
#ifndef MIREL_BULK_DECODER_HPP
#define MIREL_BULK_DECODER_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

/// What the record answers for the index `v`, the one decision of every
/// decode path: within 0 .. length - 1 and below `served` it is the list's
/// item; outside 0 .. length - 1 and within 32 bits it is the default;
/// anything else (the list short or None, or a value get_symbol's
/// conversion refuses) only get_symbol itself can answer.
enum class Answer : uint8_t { symbol, fallback, ask };

[[gnu::always_inline]] inline Answer answer_for(int64_t v, int64_t length,
                                                int64_t served) noexcept
{
    if (v >= 0 && v < served) [[likely]] {
        return Answer::symbol;
    }
    if ((v < 0 || v >= length) && v >= std::numeric_limits<int32_t>::min() &&
        v <= std::numeric_limits<int32_t>::max()) {
        return Answer::fallback;
    }
    return Answer::ask;
}

/// How many positions of the record's list are items: those below both the
/// length and the list's size, and none for a length of 0 or below (the
/// setter takes any 32-bit value).  Every bound of the serving loops is
/// taken from this count, so it is never negative.
inline int64_t list_served(const AlphabetRecord* a) noexcept
{
    if (a->symbols == Py_None || a->length <= 0) {
        return 0;
    }
    return std::min<int64_t>(a->length, Py_SIZE(a->symbols));
}

class Decoder {
public:
    Decoder(PyObject* alphabet, PyObject* fallback) noexcept
        : alphabet_(alphabet), fallback_(fallback)
    {
    }

    /// The symbol for an index object (borrowed): a new reference, or null
    /// with an exception set.
    PyObject* decode(PyObject* index) const noexcept
    {
        if (PyLong_CheckExact(index) &&
            PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(index)))
            [[likely]] {
            const int64_t v = PyUnstable_Long_CompactValue(
                reinterpret_cast<PyLongObject*>(index));
            if (PyObject* s = from_record(v)) [[likely]] {
                return s;
            }
            return from_get_symbol(index);
        }
        return decode_other(index);
    }

    /// The symbol for an index read from a buffer.
    template <class T>
    PyObject* decode_value(T v) const noexcept
    {
        if constexpr (std::numeric_limits<T>::is_signed) {
            if (PyObject* s = from_record(static_cast<int64_t>(v)))
                [[likely]] {
                return s;
            }
            return from_get_symbol(Ref::steal(PyLong_FromLongLong(v)));
        }
        else {
            if (v <= static_cast<uint64_t>(
                         std::numeric_limits<int32_t>::max())) [[likely]] {
                if (PyObject* s = from_record(static_cast<int64_t>(v))) {
                    return s;
                }
            }
            return from_get_symbol(Ref::steal(PyLong_FromUnsignedLongLong(v)));
        }
    }

    /// The symbol for any index object (borrowed) through get_symbol's own
    /// conversion and reading of the record: the plain path.
    [[gnu::noinline]] PyObject* converting(PyObject* index) const noexcept;

private:
    /// The answer read from the record, or null (no exception) when only
    /// get_symbol itself can give it.
    PyObject* from_record(int64_t v) const noexcept
    {
        const AlphabetRecord* a = as_record(alphabet_);
        switch (answer_for(v, a->length, list_served(a))) {
            case Answer::symbol:
                return Py_NewRef(PyList_GET_ITEM(a->symbols, v));
            case Answer::fallback:
                return Py_NewRef(fallback_);
            case Answer::ask:
                break;
        }
        return nullptr;
    }

    /// An int index the record cannot serve: get_symbol raises for it.
    PyObject* from_get_symbol(PyObject* index) const noexcept
    {
        return get_symbol_call(alphabet_, index);
    }

    PyObject* from_get_symbol(Ref index) const noexcept
    {
        if (!index) {
            return nullptr;
        }
        return from_get_symbol(index.get());
    }

    /// An index that is no compact exact int.
    [[gnu::noinline]] PyObject* decode_other(PyObject* index) const noexcept;

    PyObject* alphabet_;
    PyObject* fallback_;
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_DECODER_HPP
