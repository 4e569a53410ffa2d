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
#include <type_traits>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "arrow_import.hpp"
#include "arrow_ints.hpp"
#include "bulk.hpp"
#include "items.hpp"
#include "output.hpp"
#include "switches.hpp"

namespace mirel::bulk {

namespace {

// Reference counts owed to the symbols of one alphabet, added in one step per
// symbol instead of one step per use.
//
// decode puts the same few symbols into its output again and again.  Each
// use costs a reference, and with an alphabet larger than the caches each
// such increment is a write to a symbol far from the last one: the loop
// waits on memory for nearly every item.  Counting the uses in a table
// indexed like the alphabet's list (small, dense, warm) and adding each
// symbol's count once at the end of the run touches every symbol used once.
//
// The owed references are outstanding only while no Python code can run:
// the serving loop calls nothing, allocates nothing and settles before it
// returns, so no one (the collector included) ever sees an output list
// whose items lack their references.
//
// The table counts the first `covered()` indexes of the alphabet, as many
// as its share of the call's memory allows; an index beyond them takes its
// reference at once.  Indexes are given in order of first registration, so
// the first ones are those a stream meets first, and usually most often:
// an alphabet a little larger than the share loses the table's gain on a
// few items instead of on all of them.
//
// One byte a symbol counts its uses in a run: the table is half as large
// for the same memory, and stays in the nearer caches.  A count that would
// pass 255 adds its 256 references there and then (to a symbol used that
// often, and so in the caches anyway) and starts again from 0.  A run
// counts at most `kMaxRun` items, so the list of the symbols it used (one
// entry for every count that left 0) has a fixed size.
class RefTally {
public:
    /// Whether this build can add a count to a reference count directly:
    /// not where increments are tracked (debug builds), split between
    /// threads (free-threaded builds) or capped at 30 bits (32-bit builds).
#if defined(Py_REF_DEBUG) || defined(Py_GIL_DISABLED) || SIZEOF_VOID_P < 8
    static constexpr bool kSupported = false;
#else
    static constexpr bool kSupported = true;
#endif

    RefTally() noexcept = default;
    RefTally(const RefTally&) = delete;
    RefTally& operator=(const RefTally&) = delete;
    RefTally(RefTally&&) = delete;
    RefTally& operator=(RefTally&&) = delete;
    ~RefTally()
    {
        PyMem_Free(counts_);
        PyMem_Free(used_);
    }

    /// The longest run one table may count before it settles.
    static constexpr Py_ssize_t kMaxRun = kCheckStride;
    /// How far ahead `settle` fetches the symbols it writes.
    static constexpr Py_ssize_t kSettleAhead = 8;

    /// Whether a table was made.
    bool started() const noexcept { return counts_ != nullptr; }

    /// Makes a table for the indexes 0 .. size - 1.  False, with no
    /// exception, when it cannot (or `size` is 0): the references are then
    /// taken one by one.
    bool start(Py_ssize_t size) noexcept
    {
        if (!kSupported || size <= 0) {
            return false;
        }
        counts_ = static_cast<uint8_t*>(
            PyMem_Calloc(static_cast<size_t>(size), sizeof(uint8_t)));
        // An entry for every item a run may count: `owe` writes one for each
        // item and keeps it only for a symbol new to the run (at most the
        // items counted so far, so the last write lands below `kMaxRun`);
        // one more to spare.
        used_ = static_cast<int32_t*>(
            PyMem_Malloc(static_cast<size_t>(kMaxRun + 1) * sizeof(int32_t)));
        if (counts_ == nullptr || used_ == nullptr) {
            PyMem_Free(counts_);
            PyMem_Free(used_);
            counts_ = nullptr;
            used_ = nullptr;
            return false;
        }
        size_ = size;
        return true;
    }

    /// The indexes the table counts: 0 .. covered() - 1.
    int64_t covered() const noexcept { return size_; }

    /// The counting of one run, held by the loop as values of its own:
    /// without strict aliasing, every slot the loop writes could otherwise
    /// be taken to change the table's fields, and each would be read again
    /// for every item.
    struct Run {
        uint8_t* counts;
        int32_t* used;
        Py_ssize_t used_count;
        uint64_t added;  ///< references added before the settling

        /// One more reference owed to the symbol `known[v]` (0 <= v <
        /// covered()).  The list of used symbols has room as long as a run
        /// counts at most `kMaxRun` items.
        [[gnu::always_inline]] void owe(PyObject* const* known,
                                        int64_t v) noexcept
        {
            // Without a branch: whether a symbol is new to the run is as
            // hard to guess as the stream itself.
            const uint8_t before = counts[v];
            counts[v] = static_cast<uint8_t>(before + 1);
            used[used_count] = static_cast<int32_t>(v);
            used_count += static_cast<Py_ssize_t>(before == 0);
            if (before == std::numeric_limits<uint8_t>::max()) [[unlikely]] {
                add_references(known[v], kWrap);
                added += kWrap;
            }
        }
    };

    /// A run with nothing owed yet.
    Run begin() const noexcept { return {counts_, used_, 0, 0}; }

    /// Adds what `run` owes to the symbols `known[v]` and clears the table.
    /// Returns how many references it added.
    uint64_t settle(const Run& run, PyObject* const* known) noexcept
    {
        uint8_t* const counts = counts_;
        const int32_t* const used = used_;
        const Py_ssize_t used_count = run.used_count;
        uint64_t added = run.added;
        for (Py_ssize_t i = 0; i < used_count; ++i) {
            // The symbols a run used are as scattered as the run itself.
            if (i + kSettleAhead < used_count) {
                __builtin_prefetch(known[used[i + kSettleAhead]], 1);
            }
            const int32_t v = used[i];
            const uint32_t count = counts[v];
            added += count;
            add_references(known[v], count);
            counts[v] = 0;
        }
        return added;
    }

private:
    /// The uses a count holds when it passes 255 and starts again from 0.
    static constexpr uint32_t kWrap = 256;

    static void add_references(PyObject* op, uint32_t count) noexcept
    {
        const Py_ssize_t now = Py_REFCNT(op);
        if (now <= std::numeric_limits<int32_t>::max() - Py_ssize_t{count})
            [[likely]] {
            // A mortal object that stays below the immortal range: exactly
            // what `count` increments would leave.
            Py_SET_REFCNT(op, now + count);
            return;
        }
        // Immortal, or about to saturate: the increments decide, and once
        // one makes no change (an immortal object) none will.
        for (uint32_t i = 0; i < count; ++i) {
            const Py_ssize_t before = Py_REFCNT(op);
            Py_INCREF(op);
            if (Py_REFCNT(op) == before) {
                return;
            }
        }
    }

    uint8_t* counts_ = nullptr;
    int32_t* used_ = nullptr;
    Py_ssize_t size_ = 0;
};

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
    [[gnu::noinline]] PyObject* converting(PyObject* index) const noexcept
    {
        // The conversion may run Python code that drops the index.
        Ref hold = Ref::newref(index);
        int32_t converted = 0;
        Ref answer =
            Ref::steal(get_symbol_converting(alphabet_, index, &converted));
        if (answer.get() == Py_None &&
            answer_for(converted, as_record(alphabet_)->length, 0) ==
                Answer::fallback) {
            // None for an index out of range, not a None stored in range:
            // `length` is read after the conversion, as get_symbol reads it.
            return Py_NewRef(fallback_);
        }
        return answer.release();
    }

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
        return converting(index);
    }

    PyObject* alphabet_;
    PyObject* fallback_;
};

/// Reads the indexes of a list or tuple that are compact ints.  Valid while
/// no Python code runs: the sequence is read afresh for every run.
struct ObjectReader {
    PyObject* const* items;

    bool read(Py_ssize_t k, int64_t& v) const noexcept
    {
        return read_compact(items[k], v);
    }
    /// The int objects of a long stream are as scattered as its symbols.
    void fetch(Py_ssize_t k) const noexcept { __builtin_prefetch(items[k]); }
};

/// Reads the native integers of a buffer: every item is an index.  With
/// `Truth`, a byte is a bool, read as the buffer's own iteration reads it:
/// 1 for any byte but 0.
template <class T, bool Truth = false>
struct ValueReader {
    const char* base;
    Py_ssize_t step;

    /// Item `k` as iterating the buffer gives it.
    T at(Py_ssize_t k) const noexcept
    {
        T t;
        std::memcpy(&t, base + k * step, sizeof t);
        if constexpr (Truth) {
            return static_cast<T>(t != 0);
        }
        return t;
    }

    bool read(Py_ssize_t k, int64_t& v) const noexcept
    {
        const T t = at(k);
        if constexpr (std::is_same_v<T, uint64_t>) {
            if (t >
                static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                return false;
            }
        }
        // An int8 buffer holds small numbers, not characters.
        v = static_cast<int64_t>(t);  // NOLINT(bugprone-signed-char-misuse)
        return true;
    }
    /// A buffer is read in order: the processor fetches it ahead by itself.
    void fetch(Py_ssize_t /*k*/) const noexcept {}
};

/// The first class in `type`'s method resolution order whose own
/// dictionary defines `name` (borrowed: the order holds it), or null when
/// none does, or when the order cannot be read as classes.  Reads the
/// classes' dictionaries only, so that no Python code runs; the name is
/// interned, and class dictionaries hold str keys.
PyObject* defining_class(PyTypeObject* type, PyObject* name) noexcept
{
    PyObject* mro = type->tp_mro;
    if (mro == nullptr || !PyTuple_Check(mro)) {
        return nullptr;
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) {
            return nullptr;
        }
        Ref dict =
            Ref::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(base)));
        const int rc = dict ? PyDict_Contains(dict.get(), name) : 0;
        if (rc < 0) {
            PyErr_Clear();
            return nullptr;
        }
        if (rc > 0) {
            return base;
        }
    }
    return nullptr;
}

/// Whether `type` is exactly the ndarray of the numpy module already
/// imported (nothing is imported here: an array of it means it was).
bool is_ndarray(PyTypeObject* type) noexcept
{
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0) {
        return false;
    }
    PyObject* found = nullptr;
    if (PyDict_GetItemStringRef(PyImport_GetModuleDict(), "numpy", &found) <=
        0) {
        PyErr_Clear();
        return false;
    }
    Ref numpy = Ref::steal(found);
    if (!PyModule_CheckExact(numpy.get())) {
        return false;
    }
    if (PyDict_GetItemStringRef(PyModule_GetDict(numpy.get()), "ndarray",
                                &found) <= 0) {
        PyErr_Clear();
        return false;
    }
    Ref ndarray = Ref::steal(found);
    return ndarray.get() == reinterpret_cast<PyObject*>(type);
}

/// Whether iterating an object of `type` gives the items of its buffer
/// exactly, each as an int, so that reading the buffer gives what the
/// per-item loop gives.  Known only of the builtin buffers, whose iterators
/// read their own items (bytes, bytearray, memoryview, array.array), and of
/// exact NumPy arrays.  A subclass of one of the builtins iterates the same
/// way where the builtin itself is the first class to define both
/// `__iter__` and `__buffer__`: their iterators never call the subclass's
/// `__getitem__`.  Everything else is iterated as the loop iterates it: a
/// NumPy subclass may give other objects (a masked array gives the masked
/// constant), and so may a type of C code (an mmap gives 1-byte bytes).
bool reads_its_buffer(PyTypeObject* type) noexcept
{
    auto* const array = reinterpret_cast<PyTypeObject*>(state.array_type);
    if (type == &PyBytes_Type || type == &PyByteArray_Type ||
        type == &PyMemoryView_Type || type == array) {
        return true;
    }
    if (!PyType_HasFeature(type, Py_TPFLAGS_HEAPTYPE)) {
        return is_ndarray(type);
    }
    for (PyTypeObject* base : {&PyBytes_Type, &PyByteArray_Type, array}) {
        if (PyType_IsSubtype(type, base)) {
            auto* const own = reinterpret_cast<PyObject*>(base);
            return defining_class(type, state.iter_name) == own &&
                   defining_class(type, state.buffer_name) == own;
        }
    }
    return false;
}

/// A buffer of native integers that decode reads without making an int per
/// item.
class IntBuffer {
public:
    IntBuffer() noexcept = default;
    IntBuffer(const IntBuffer&) = delete;
    IntBuffer& operator=(const IntBuffer&) = delete;
    IntBuffer(IntBuffer&&) = delete;
    IntBuffer& operator=(IntBuffer&&) = delete;
    ~IntBuffer() { release(); }

    /// True when `obj` is a one-dimensional buffer of native integers that
    /// iterating it reads item by item, now held; false (no exception) when
    /// it is something else to iterate.
    bool take(PyObject* obj) noexcept
    {
        return PyObject_CheckBuffer(obj) && reads_its_buffer(Py_TYPE(obj)) &&
               take_view(obj);
    }

    /// Lets go of the buffer, so that Python code may resize its exporter
    /// as it may while the per-item loop iterates it.
    void release() noexcept
    {
        if (held_) {
            held_ = false;
            PyBuffer_Release(&view_);
        }
    }

    /// Takes the buffer of `obj` (the one `take` took) again after
    /// `release()`: true when it holds integers of the kind it held, now
    /// held afresh (its place, stride and size may have changed); false
    /// otherwise, and then held only when it holds integers of another
    /// kind (a NumPy array whose dtype was set in place).
    bool take_again(PyObject* obj) noexcept
    {
        const char kind = kind_;
        return take_view(obj) && kind_ == kind;
    }

    bool held() const noexcept { return held_; }
    Py_ssize_t size() const noexcept { return view_.shape[0]; }

    /// A reader of the items as now held, of the type `visit` gave.
    template <class Reader>
    Reader reader_again() const noexcept
    {
        return {static_cast<const char*>(view_.buf), step()};
    }

    /// Calls `f(reader)` with a ValueReader of the items' type.
    template <class F>
    auto visit(const F& f) const noexcept
    {
        switch (kind_) {
            case 'b':
                return f(reader<int8_t>());
            case 'B':
                return f(reader<uint8_t>());
            case 'h':
                return f(reader<int16_t>());
            case 'H':
                return f(reader<uint16_t>());
            case 'i':
                return f(reader<int32_t>());
            case 'I':
                return f(reader<uint32_t>());
            case 'q':
                return f(reader<int64_t>());
            case '?':
                return f(reader<uint8_t, true>());
            default:
                return f(reader<uint64_t>());
        }
    }

private:
    bool take_view(PyObject* obj) noexcept
    {
        if (PyObject_GetBuffer(obj, &view_, PyBUF_RECORDS_RO) < 0) {
            // Not a buffer this way (no format, say): iterate it instead.
            PyErr_Clear();
            return false;
        }
        held_ = true;
        if (view_.ndim != 1 || !integer_format()) {
            release();
            return false;
        }
        return true;
    }

    Py_ssize_t step() const noexcept
    {
        return view_.strides == nullptr ? view_.itemsize : view_.strides[0];
    }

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
        if (f[0] == '?') {
            kind_ = '?';
            return view_.itemsize == 1;
        }
        const bool is_signed = f[0] >= 'a' && f[0] <= 'z';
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

    template <class T, bool Truth = false>
    ValueReader<T, Truth> reader() const noexcept
    {
        return reader_again<ValueReader<T, Truth>>();
    }

    Py_buffer view_{};
    bool held_ = false;
    char kind_ = 'B';
};

/// How a run takes the references of the symbols it puts out.
enum class Refs : uint8_t {
    kEach,     ///< one increment per item
    kTallied,  ///< counted per index, and added once per symbol (RefTally)
};

/// How many items ahead a tallied run fetches the index objects of a list.
constexpr Py_ssize_t kAhead = 8;

/// What a run put out, as far as the choice of the next run's way goes:
/// of its first `items` objects, `immortal` were immortal.
struct RunMix {
    uint64_t items = 0;
    uint64_t immortal = 0;
};

/// The items at the start of a run that tell its mix: as many as the next
/// run's choice needs at the least.
constexpr Py_ssize_t kSample = 256;

/// Whether `op` is immortal (or so close that it is treated as such).
inline bool is_immortal(PyObject* op) noexcept
{
    return Py_REFCNT(op) > std::numeric_limits<int32_t>::max();
}

/// Serves the items from position `at` on, for as long as the record answers
/// them: an index within 0 .. length - 1 and within the list is the list's
/// item, one outside 0 .. length - 1 that fits 32 bits is the fallback.
/// Leaves `at` at the first item it did not serve (or at `n`).  It calls
/// nothing and allocates nothing (it stops where the room made for the
/// output ends), so no Python code runs meanwhile and the record, its list
/// and the indexes stay as they were read here; a tallied run settles its
/// count before it returns, and returns how many references it counted (0
/// for the other way).  Either way tells in `mix` how many of the first
/// `kSample` objects it put out are immortal, which chooses the next run's
/// way: read from the output afterwards, so that the loop itself does no
/// more for the choice.
template <Refs How, class Reader>
uint64_t serve(const AlphabetRecord* a, PyObject* fallback,
               const Reader& reader, Py_ssize_t n, Py_ssize_t& at,
               ListBuilder& out, RefTally& tally, RunMix& mix) noexcept
{
    // What the loop reads and counts is held in values of its own: without
    // strict aliasing, each slot it writes could otherwise be taken to
    // change the reader, the position or the table, read again every item.
    const Reader in = reader;
    Py_ssize_t k = at;
    RefTally::Run run = tally.begin();
    const int64_t length = a->length;
    PyObject* const symbols = a->symbols;
    PyObject* const* known =
        symbols == Py_None ? nullptr : PySequence_Fast_ITEMS(symbols);
    const int64_t served = list_served(a);
    const int64_t covered = std::min(tally.covered(), served);
    Py_ssize_t end = k + std::min(n - k, out.room_left());
    const Py_ssize_t first = k;
    PyObject** const slots = out.free_slots();
    if constexpr (How == Refs::kTallied) {
        end = k + std::min(end - k, RefTally::kMaxRun);
    }
    for (; k < end; ++k) {
        if constexpr (How == Refs::kTallied) {
            // The table stays in the caches; the index objects may not.
            if (k + kAhead < end) {
                in.fetch(k + kAhead);
            }
        }
        int64_t v;
        if (!in.read(k, v)) [[unlikely]] {
            break;
        }
        if constexpr (How == Refs::kTallied) {
            // Within the table, and so within the list: one test.
            if (static_cast<uint64_t>(v) < static_cast<uint64_t>(covered))
                [[likely]] {
                run.owe(known, v);
                slots[k - first] = known[v];
                continue;
            }
        }
        const Answer answer = answer_for(v, length, served);
        if (answer == Answer::symbol) [[likely]] {
            slots[k - first] = Py_NewRef(known[v]);
        }
        else if (answer == Answer::fallback) {
            slots[k - first] = Py_NewRef(fallback);
        }
        else {
            break;  // for get_symbol: the list is short or None, or overflow
        }
    }
    at = k;
    out.filled(k - first);
    const Py_ssize_t sampled = std::min(k - first, kSample);
    mix.items = static_cast<uint64_t>(sampled);
    for (Py_ssize_t i = 0; i < sampled; ++i) {
        mix.immortal += static_cast<uint64_t>(is_immortal(slots[i]));
    }
    if constexpr (How == Refs::kTallied) {
        return tally.settle(run, known);
    }
    return 0;
}

/// The number of symbols in the alphabet's list, 0 when it has none.
Py_ssize_t symbol_count(const AlphabetRecord* a) noexcept
{
    return a->symbols == Py_None ? 0 : Py_SIZE(a->symbols);
}

/// How many symbols a table counts for a stream of `n` items: the
/// alphabet's, up to one for every `kTallyShare` items, so that the table
/// adds next to nothing to the memory the call needs anyway (the result
/// list's, eight bytes an item) however large the alphabet.  A byte a symbol
/// counted against eight an item: 1/256 of the list, a thirty-second of a
/// byte an item.
Py_ssize_t tally_size(const AlphabetRecord* a, Py_ssize_t n) noexcept
{
    constexpr Py_ssize_t kTallyShare = 32;
    return std::min(symbol_count(a), n / kTallyShare);
}

/// Chooses how each run takes its references, from what the run before it
/// put out.
///
/// An increment tests first whether the object is immortal, and leaves an
/// immortal one alone.  Where a stream mixes immortal symbols (the
/// one-character strings, the interned names that text is full of:
/// punctuation, keywords) with mortal ones, as the tokens of real text do
/// about half and half, that test goes either way from item to item and the
/// processor mispredicts it for a good share of them: a plain increment per
/// item then costs about two thirds more than the tally, whose count takes
/// no branch and which tests each symbol it used once a run.  Where the
/// symbols are all mortal (or all immortal) the test is always right, and
/// the plain increment is the cheaper.  So a run tallies when the run before
/// it put out between an eighth and seven eighths of immortal objects;
/// otherwise, and in a call's first run (only as long as the sample that
/// tells its mix), it takes a reference per item.  A run too short to tell
/// (cut short by an item the record cannot serve) leaves the way as it was.
/// The choice depends on the indexes and the alphabet only, and the symbols
/// a table counts on the call's length: every call on the same input takes
/// the same way for each run.  Only the speed depends on it: both ways give
/// the same list and the same references.
class RefRule {
public:
    explicit RefRule(bool may_tally) noexcept : may_tally_(may_tally) {}

    Refs way() const noexcept { return way_; }

    /// Gives up the tally: its table could not be made.
    void no_tally() noexcept
    {
        may_tally_ = false;
        way_ = Refs::kEach;
    }

    /// What the run just ended put out.
    void served(const RunMix& mix) noexcept
    {
        if (mix.items < kFewest) {
            return;
        }
        const bool mixed =
            mix.immortal * 8 >= mix.items && mix.immortal * 8 <= mix.items * 7;
        way_ = mixed && may_tally_ ? Refs::kTallied : Refs::kEach;
    }

private:
    /// The fewest objects that tell a run's mix.
    static constexpr uint64_t kFewest = kSample;

    Refs way_ = Refs::kEach;
    bool may_tally_;
};

/// One run of `serve` the way `how` says.  Not inlined: what the loops keep
/// is then on the stack only while a run lasts, not in the frame that
/// calls an index's __int__, whose Python code may nest a decode in it
/// thousands of levels deep.
template <class Reader>
[[gnu::noinline]] void serve_run(Refs how, const AlphabetRecord* a,
                                 PyObject* fallback, const Reader& in,
                                 Py_ssize_t n, Py_ssize_t& k, ListBuilder& out,
                                 RefTally& tally, RunMix& mix) noexcept
{
    if (how == Refs::kTallied) {
        fast_path_counts.decode_tallied +=
            serve<Refs::kTallied>(a, fallback, in, n, k, out, tally, mix);
    }
    else {
        serve<Refs::kEach>(a, fallback, in, n, k, out, tally, mix);
    }
}

/// How decode's loop goes on after a check point.
enum class Resume : uint8_t {
    go,        ///< on, with what it reads read afresh
    failed,    ///< stops: the exception is set, with its note
    reshaped,  ///< a buffer holds other items now: the caller goes on
};

/// decode's loop, from item `k` on: runs served straight from the record,
/// and each item a run stops at through `one(k)`, the full decoding.
/// `size()` and `reader()` are asked afresh after every such item, and
/// after every check point, `check(k)`: the Python code run there may
/// change a list or a buffer's exporter.  A run ends at the next check
/// point at the latest.  Leaves `k` at the first item not decoded.  A loop
/// that starts at a check point (after a buffer was reshaped there) does
/// not check it again.
template <class Size, class MakeReader, class One, class Check>
Resume decode_runs(PyObject* alphabet, PyObject* fallback, ListBuilder& out,
                   Py_ssize_t& k, Size size, MakeReader reader, One one,
                   Check check) noexcept
{
    const AlphabetRecord* a = as_record(alphabet);
    RefTally tally;
    RefRule rule(RefTally::kSupported && tally_size(a, size()) > 0);
    uint64_t served = 0;
    Resume result = Resume::go;
    const Py_ssize_t first = k;
    while (k < size()) {
        if (is_check_point(k) && k != first) [[unlikely]] {
            result = check(k);
            if (result != Resume::go) {
                break;
            }
        }
        const Py_ssize_t next = (k | (kCheckStride - 1)) + 1;
        Refs how = rule.way();
        // The table is made for the symbols there are when it is first
        // used; those an index's __int__ adds later are beyond it.
        if (how == Refs::kTallied && !tally.started() &&
            !tally.start(tally_size(a, size()))) {
            rule.no_tally();
            how = rule.way();
        }
        // The loop's first run tells the mix from its sample alone: a
        // stream for the table takes the other way for no more items than
        // that.
        const Py_ssize_t stop =
            std::min(k == first ? first + kSample : next, size());
        const Py_ssize_t start = k;
        RunMix mix;
        serve_run(how, a, fallback, reader(), stop, k, out, tally, mix);
        rule.served(mix);
        served += static_cast<uint64_t>(k - start);
        if (k >= stop) {
            continue;
        }
        if (!out.push(one(k))) [[unlikely]] {
            note_item(k);
            result = Resume::failed;
            break;
        }
        ++k;
    }
    fast_path_counts.record_served += served;
    return result;
}

/// decode over the items of a list or tuple: runs of ints from the record,
/// anything else one item at a time through the full decoding.
bool decode_sequence(const Decoder& decoder, PyObject* alphabet,
                     PyObject* fallback, PyObject* seq,
                     ListBuilder& out) noexcept
{
    Py_ssize_t k = 0;
    return decode_runs(
               alphabet, fallback, out, k, [seq] { return Py_SIZE(seq); },
               [seq] { return ObjectReader{PySequence_Fast_ITEMS(seq)}; },
               [&decoder, seq](Py_ssize_t j) {
                   return decoder.decode(PySequence_Fast_ITEMS(seq)[j]);
               },
               [](Py_ssize_t j) {
                   return check_point(j) ? Resume::go : Resume::failed;
               }) == Resume::go;
}

/// decode over a buffer of integers, from item `k` on: runs from the
/// record, and each index the record cannot answer through get_symbol.
/// Only ints are made on this path, and get_symbol converts an int without
/// running Python code.  Python code runs at the check points only (signal
/// handlers, other threads, a collection), and may resize the exporter
/// there, as the per-item loop lets it (an append to an array grows what
/// its iterator gives): the buffer is let go for the check and taken again
/// after, its place and size read afresh.  Resume::reshaped when it then
/// holds other items than `first` reads.
template <class Reader>
Resume decode_values(const Decoder& decoder, PyObject* alphabet,
                     PyObject* fallback, PyObject* indexes, IntBuffer& buffer,
                     const Reader& first, Py_ssize_t& k,
                     ListBuilder& out) noexcept
{
    Reader in = first;
    Py_ssize_t n = buffer.size();
    const Py_ssize_t start = k;
    const Resume result = decode_runs(
        alphabet, fallback, out, k, [&n] { return n; }, [&in] { return in; },
        [&decoder, &in](Py_ssize_t j) {
            return decoder.decode_value(in.at(j));
        },
        [&](Py_ssize_t j) {
            buffer.release();
            if (!check_point(j)) {
                return Resume::failed;
            }
            if (!buffer.take_again(indexes)) {
                return Resume::reshaped;
            }
            in = buffer.reader_again<Reader>();
            n = buffer.size();
            return Resume::go;
        });
    fast_path_counts.buffer_read += static_cast<uint64_t>(k - start);
    return result;
}

/// decode from item `k` on of a sequence read by position, as the runtime's
/// iterator of a sequence reads it (a NumPy array is iterated so), up to
/// the first position that raises IndexError: for a buffer that Python code
/// reshaped in the middle of the call.  Item `k` comes right after its
/// check point.
bool decode_positions(const Decoder& decoder, PyObject* seq, Py_ssize_t k,
                      ListBuilder& out) noexcept
{
    for (const Py_ssize_t first = k;; ++k) {
        if (k != first && is_check_point(k) && !check_point(k)) {
            return false;
        }
        Ref item = Ref::steal(PySequence_GetItem(seq, k));
        if (!item) {
            if (PyErr_ExceptionMatches(PyExc_IndexError) ||
                PyErr_ExceptionMatches(PyExc_StopIteration)) {
                PyErr_Clear();
                return true;
            }
            note_item(k);
            return false;
        }
        if (!out.push(decoder.decode(item.get()))) {
            note_item(k);
            return false;
        }
    }
}

/// decode over a buffer that `buffer` holds.
bool decode_buffer(const Decoder& decoder, PyObject* alphabet,
                   PyObject* fallback, PyObject* indexes, IntBuffer& buffer,
                   ListBuilder& out) noexcept
{
    Py_ssize_t k = 0;
    Resume result = Resume::reshaped;
    while (result == Resume::reshaped && buffer.held()) {
        result = buffer.visit([&](const auto& in) {
            return decode_values(decoder, alphabet, fallback, indexes, buffer,
                                 in, k, out);
        });
    }
    switch (result) {
        case Resume::go:
            return true;
        case Resume::failed:
            return false;
        case Resume::reshaped:
            break;
    }
    return decode_positions(decoder, indexes, k, out);
}

PyObject* decode_with_record(PyObject* alphabet, PyObject* indexes,
                             PyObject* fallback) noexcept
{
    const Decoder decoder(alphabet, fallback);
    ListBuilder out;
    IntBuffer buffer;
    if (fast_paths_on.decode_buffer && buffer.take(indexes)) {
        if (!out.start(buffer.size()) ||
            !decode_buffer(decoder, alphabet, fallback, indexes, buffer,
                           out)) {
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

/// decode with every fast path switched off: each index through
/// get_symbol's own conversion and reading of the record.
PyObject* decode_converting(PyObject* alphabet, PyObject* indexes,
                            PyObject* fallback) noexcept
{
    const Decoder decoder(alphabet, fallback);
    ListBuilder out;
    const Py_ssize_t expected = expected_items(indexes);
    if (expected < 0 || !out.start(expected) ||
        !for_each_item_held(
            indexes,
            [&](PyObject* index) {
                return out.push(decoder.converting(index));
            })) {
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
    if (!bind_args("decode", true, ItemsArg::indexes, args, nargs, kwnames,
                   a)) {
        return nullptr;
    }
    PyObject* fallback = a.fallback == nullptr ? Py_None : a.fallback;
    ItemMethod method;
    if (!method.resolve(a.alphabet, state.get_symbol)) {
        return nullptr;
    }
    // A buffer keeps its own path, whatever else it exports.
    if (!PyObject_CheckBuffer(a.items)) {
        if (const int arrow = arrow::exports_arrow(a.items); arrow != 0) {
            return arrow < 0 ? nullptr
                             : arrow::decode_column(a.alphabet, a.items,
                                                    method, fallback);
        }
    }
    if (method.is_base()) {
        return fast_paths_on.decode_record
                   ? decode_with_record(a.alphabet, a.items, fallback)
                   : decode_converting(a.alphabet, a.items, fallback);
    }
    return decode_with_override(method, a.items, fallback);
}

}  // namespace mirel::bulk
