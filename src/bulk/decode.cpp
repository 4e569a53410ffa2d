// decode: each index's symbol as get_symbol gives it, with a default in
// place of None for an index out of range.
//
// With the class's own get_symbol, an index that is an int is served from
// the record itself: within 0 .. length - 1 and within the list it is the
// list's item, outside that range it is the default, exactly as get_symbol
// decides.  No Python code runs on that path, so the fields cannot change
// under it.  Every other case goes to get_symbol itself, so that its
// conversion, its errors and its traceback entry are the ones a caller
// sees: an index that is not an int, one outside the 32-bit range, and a
// record whose `symbols` is None or shorter than `length`.  An override of
// get_symbol is called for every index, and its None becomes the default.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../ext/ref.hpp"
#include "args.hpp"
#include "convert.hpp"
#include "functions.hpp"
#include "items.hpp"
#include "method.hpp"
#include "output.hpp"
#include "record.hpp"
#include "state.hpp"

namespace mirel::bulk {

namespace {

constexpr Py_ssize_t kLargeAlphabet = 1 << 14;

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

    /// Asks the processor for the symbol at `v` ahead of its use: the
    /// reference count of each symbol is written, and symbols are seldom
    /// near each other in memory.
    /// (Always inlined, as prefetch_ahead is, or the call is dropped.)
    [[gnu::always_inline]] void prefetch(int64_t v) const noexcept
    {
        const PyObject* symbols = as_record(alphabet_)->symbols;
        if (v >= 0 && symbols != Py_None && v < Py_SIZE(symbols)) {
            __builtin_prefetch(
                PySequence_Fast_ITEMS(const_cast<PyObject*>(symbols))[v], 1);
        }
    }

    /// Whether the alphabet holds so many symbols that fetching them ahead
    /// pays: below that they stay in the caches.
    bool large() const noexcept
    {
        const PyObject* symbols = as_record(alphabet_)->symbols;
        return symbols != Py_None && Py_SIZE(symbols) > kLargeAlphabet;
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

private:
    /// The answer read from the record, or null (no exception) when only
    /// get_symbol itself can give it.
    PyObject* from_record(int64_t v) const noexcept
    {
        const AlphabetRecord* a = as_record(alphabet_);
        if (v < std::numeric_limits<int32_t>::min() ||
            v > std::numeric_limits<int32_t>::max()) [[unlikely]] {
            return nullptr;
        }
        if (v < 0 || v >= a->length) {
            return Py_NewRef(fallback_);
        }
        PyObject* symbols = a->symbols;
        if (symbols == Py_None || v >= PyList_GET_SIZE(symbols)) [[unlikely]] {
            return nullptr;
        }
        return Py_NewRef(PyList_GET_ITEM(symbols, v));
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

    [[gnu::noinline]] PyObject* decode_other(PyObject* index) const noexcept
    {
        if (PyLong_Check(index)) {
            // Read directly, as the core reads an int or a subclass of it.
            int overflow;
            const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
            if (overflow == 0) {
                if (PyObject* s = from_record(v)) {
                    return s;
                }
            }
            return from_get_symbol(index);
        }
        // The conversion may run Python code that drops the index.
        Ref hold = Ref::newref(index);
        int32_t converted = 0;
        Ref answer =
            Ref::steal(get_symbol_converting(alphabet_, index, &converted));
        if (answer.get() == Py_None &&
            (converted < 0 || converted >= as_record(alphabet_)->length)) {
            // None for an index out of range, not a None stored in range:
            // `length` is read after the conversion, as get_symbol reads it.
            return Py_NewRef(fallback_);
        }
        return answer.release();
    }

    PyObject* alphabet_;
    PyObject* fallback_;
};

/// A buffer of native integers that decode reads without making an int per
/// item.
class IntBuffer {
    /// How many items ahead the symbols are fetched.
    static constexpr Py_ssize_t kAhead = 32;

public:
    IntBuffer() noexcept = default;
    IntBuffer(const IntBuffer&) = delete;
    IntBuffer& operator=(const IntBuffer&) = delete;
    IntBuffer(IntBuffer&&) = delete;
    IntBuffer& operator=(IntBuffer&&) = delete;
    ~IntBuffer()
    {
        if (held_) {
            PyBuffer_Release(&view_);
        }
    }

    /// True when `obj` is a one-dimensional buffer of native integers, now
    /// held; false (no exception) when it is something else to iterate;
    /// -1 with an exception set when asking for its buffer failed oddly.
    int take(PyObject* obj) noexcept
    {
        if (!PyObject_CheckBuffer(obj)) {
            return 0;
        }
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            // Not a buffer this way (no format, say): iterate it instead.
            PyErr_Clear();
            return 0;
        }
        held_ = true;
        if (view_.ndim != 1 || !integer_format()) {
            PyBuffer_Release(&view_);
            held_ = false;
            return 0;
        }
        return 1;
    }

    Py_ssize_t size() const noexcept { return view_.shape[0]; }

    /// Calls `f(value)` for each item in order; stops at the first false.
    template <class F>
    bool each(F& f) const noexcept
    {
        switch (kind_) {
            case 'b':
                return walk<int8_t>(f);
            case 'B':
                return walk<uint8_t>(f);
            case 'h':
                return walk<int16_t>(f);
            case 'H':
                return walk<uint16_t>(f);
            case 'i':
                return walk<int32_t>(f);
            case 'I':
                return walk<uint32_t>(f);
            case 'q':
                return walk<int64_t>(f);
            default:
                return walk<uint64_t>(f);
        }
    }

private:
    /// Accepts a single integer code in native byte order; sets `kind_` to
    /// the code of the fixed-width type that has the item's size.
    bool integer_format() noexcept
    {
        const char* f = view_.format == nullptr ? "B" : view_.format;
        const bool little = PY_LITTLE_ENDIAN != 0;
        if (*f == '@' || *f == '=' || (*f == '<' && little) ||
            ((*f == '>' || *f == '!') && !little)) {
            ++f;
        }
        if (f[0] == '\0' || f[1] != '\0' ||
            std::strchr("bBhHiIlLqQnN?", f[0]) == nullptr) {
            return false;
        }
        const bool is_signed = f[0] >= 'a' && f[0] <= 'z' && f[0] != '?';
        switch (view_.itemsize) {
            case 1:
                kind_ = is_signed ? 'b' : 'B';
                return true;
            case 2:
                kind_ = is_signed ? 'h' : 'H';
                return true;
            case 4:
                kind_ = is_signed ? 'i' : 'I';
                return true;
            case 8:
                kind_ = is_signed ? 'q' : 'Q';
                return true;
            default:
                return false;
        }
    }

    template <class T, class F>
    bool walk(F& f) const noexcept
    {
        const char* p = static_cast<const char*>(view_.buf);
        const Py_ssize_t n = view_.shape[0];
        const Py_ssize_t step =
            view_.strides == nullptr ? view_.itemsize : view_.strides[0];
        // Fetching ahead pays only when the symbols outgrow the caches.
        const bool ahead = f.large();
        for (Py_ssize_t k = 0; k < n; ++k, p += step) {
            T v;
            std::memcpy(&v, p, sizeof v);
            if (ahead && k + kAhead < n) {
                T next;
                std::memcpy(&next, p + kAhead * step, sizeof next);
                f.prefetch(static_cast<int64_t>(next));
            }
            if (!f(v)) [[unlikely]] {
                note_item(k);
                return false;
            }
        }
        return true;
    }

    Py_buffer view_{};
    bool held_ = false;
    char kind_ = 'B';
};

/// What decode does with each value of a buffer.
struct BufferStep {
    const Decoder& decoder;
    ListBuilder& out;

    template <class T>
    bool operator()(T v) noexcept
    {
        return out.push(decoder.decode_value(v));
    }
    [[gnu::always_inline]] void prefetch(int64_t v) const noexcept
    {
        decoder.prefetch(v);
    }
    bool large() const noexcept { return decoder.large(); }
};

/// Serves the items of a list or tuple from position `k` on, for as long as
/// they are ints that the record answers.  No Python code runs meanwhile, so
/// the record, its list and `seq` stay as they were read here.  Leaves `k`
/// at the first item it did not serve; false after a failure to grow the
/// output.  With a large alphabet the symbols are fetched ahead: their
/// reference counts are written, and they seldom share a cache line.
template <bool Ahead>
bool serve_ints(PyObject* alphabet, PyObject* fallback, PyObject* seq,
                Py_ssize_t& k, ListBuilder& out) noexcept
{
    constexpr Py_ssize_t kAhead = 8;
    const AlphabetRecord* a = as_record(alphabet);
    const int64_t length = a->length;
    PyObject* const symbols = a->symbols;
    PyObject* const* known =
        symbols == Py_None ? nullptr : PySequence_Fast_ITEMS(symbols);
    // Positions below both the length and the list's size are list items.
    const int64_t served =
        symbols == Py_None ? 0 : std::min<int64_t>(length, Py_SIZE(symbols));
    PyObject* const* items = PySequence_Fast_ITEMS(seq);
    const Py_ssize_t n = Py_SIZE(seq);
    for (; k < n; ++k) {
        if constexpr (Ahead) {
            if (k + kAhead < n) {
                int64_t next;
                if (read_compact(items[k + kAhead], next) && next >= 0 &&
                    next < served) {
                    __builtin_prefetch(known[next], 1);
                }
            }
        }
        int64_t v;
        if (!read_compact(items[k], v)) [[unlikely]] {
            return true;
        }
        PyObject* symbol;
        if (v >= 0 && v < served) [[likely]] {
            symbol = known[v];
        }
        else if (v < 0 || v >= length) {
            // A compact int always fits 32 bits: out of range, not refused.
            symbol = fallback;
        }
        else {
            return true;  // the list is shorter than `length`, or None
        }
        if (!out.push(Py_NewRef(symbol))) [[unlikely]] {
            return false;
        }
    }
    return true;
}

/// decode over the items of a list or tuple: runs of ints straight from the
/// record, anything else one item at a time through the full decoding.  A
/// list is read afresh after every such item: an index's __int__ may change
/// it.
bool decode_sequence(const Decoder& decoder, PyObject* alphabet,
                     PyObject* fallback, PyObject* seq,
                     ListBuilder& out) noexcept
{
    Py_ssize_t k = 0;
    while (k < Py_SIZE(seq)) {
        const bool ok =
            decoder.large()
                ? serve_ints<true>(alphabet, fallback, seq, k, out)
                : serve_ints<false>(alphabet, fallback, seq, k, out);
        if (!ok) [[unlikely]] {
            note_item(k);
            return false;
        }
        if (k >= Py_SIZE(seq)) {
            break;
        }
        if (!out.push(decoder.decode(PySequence_Fast_ITEMS(seq)[k])))
            [[unlikely]] {
            note_item(k);
            return false;
        }
        ++k;
    }
    return true;
}

PyObject* decode_with_record(PyObject* alphabet, PyObject* indexes,
                             PyObject* fallback) noexcept
{
    const Decoder decoder(alphabet, fallback);
    ListBuilder out;
    IntBuffer buffer;
    const int is_buffer = buffer.take(indexes);
    if (is_buffer < 0) {
        return nullptr;
    }
    if (is_buffer) {
        // Only the record is read and only ints are made on this path: no
        // Python code runs that could resize the exporter.
        BufferStep step{decoder, out};
        if (!out.start(buffer.size()) || !buffer.each(step)) {
            return nullptr;
        }
        return out.finish();
    }
    const Py_ssize_t expected = expected_items(indexes);
    if (expected < 0 || !out.start(expected)) {
        return nullptr;
    }
    const bool ok =
        PyList_CheckExact(indexes) || PyTuple_CheckExact(indexes)
            ? decode_sequence(decoder, alphabet, fallback, indexes, out)
            : for_each_item(indexes, [&](PyObject* index) {
                  return out.push(decoder.decode(index));
              });
    if (!ok) {
        return nullptr;
    }
    return out.finish();
}

PyObject* decode_with_override(const ItemMethod& method, PyObject* indexes,
                               PyObject* fallback) noexcept
{
    ListBuilder out;
    const Py_ssize_t expected = expected_items(indexes);
    if (expected < 0 || !out.start(expected)) {
        return nullptr;
    }
    const bool ok = for_each_item_held(indexes, [&](PyObject* index) {
        PyObject* answer = method.call(index);
        if (answer == Py_None) {
            Py_DECREF(answer);
            answer = Py_NewRef(fallback);
        }
        return out.push(answer);
    });
    if (!ok) {
        return nullptr;
    }
    return out.finish();
}

}  // namespace

PyObject* bulk_decode(PyObject* /*module*/, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    BulkArgs a;
    if (!bind_args("decode", true, args, nargs, kwnames, a)) {
        return nullptr;
    }
    PyObject* fallback = a.fallback == nullptr ? Py_None : a.fallback;
    ItemMethod method;
    if (!method.resolve(a.alphabet, state.get_symbol)) {
        return nullptr;
    }
    if (method.is_base()) {
        return decode_with_record(a.alphabet, a.items, fallback);
    }
    return decode_with_override(method, a.items, fallback);
}

}  // namespace mirel::bulk
