// encode and lookup over an Arrow column of text or binary values.
#include "arrow_strings.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <utility>

#include "../common/private_layout.hpp"
#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "arrow_abi.hpp"
#include "arrow_import.hpp"
#include "arrow_layout.hpp"
#include "bulk.hpp"
#include "items.hpp"
#include "output.hpp"
#include "switches.hpp"
#include "value_table.hpp"

namespace mirel::bulk::arrow {

namespace {

// --- The alphabet as the loop last saw it ---------------------------------

struct Seen {
    Ref dict;  ///< held, so that another object cannot take its address
    uint64_t version = 0;
    int32_t length = 0;

    static Seen of(PyObject* alphabet) noexcept
    {
        const AlphabetRecord* r = as_record(alphabet);
        Seen s;
        s.dict = Ref::newref(r->indexes);
        s.version =
            PyDict_CheckExact(r->indexes) ? version_tag(r->indexes) : 0;
        s.length = r->length;
        return s;
    }

    bool same(const Seen& o) const noexcept
    {
        return dict.get() == o.dict.get() && version == o.version &&
               length == o.length;
    }
};

// --- The value layouts -----------------------------------------------------

enum class Layout : uint8_t { offsets32, offsets64, views };

struct ValueType {
    Layout layout = Layout::offsets32;
    Kind kind = Kind::str;
};

bool value_type(const char* f, ValueType& out) noexcept
{
    if (f == nullptr) {
        return false;
    }
    struct Known {
        const char* format = nullptr;
        ValueType type;
    };
    static constexpr Known known[] = {
        {"u", {Layout::offsets32, Kind::str}},
        {"U", {Layout::offsets64, Kind::str}},
        {"vu", {Layout::views, Kind::str}},
        {"z", {Layout::offsets32, Kind::bytes}},
        {"Z", {Layout::offsets64, Kind::bytes}},
        {"vz", {Layout::views, Kind::bytes}},
    };
    for (const Known& k : known) {
        if (std::strcmp(f, k.format) == 0) {
            out = k.type;
            return true;
        }
    }
    return false;
}

/// The values of one array of text or binary, read in place.
struct Values {
    Layout layout = Layout::offsets32;
    int64_t length = 0;
    int64_t offset = 0;
    const uint8_t* validity = nullptr;
    const char* index = nullptr;  ///< the offsets, or the views
    const char* data = nullptr;   ///< the bytes the offsets point into
    const void* const* buffers = nullptr;  ///< the views' data buffers
    const int64_t* sizes = nullptr;        ///< and their sizes
    int64_t n_data = 0;

    bool take(const ArrowArray& a, Layout l) noexcept
    {
        layout = l;
        if (!check_head(a, 3, l == Layout::views)) {
            return false;
        }
        length = a.length;
        offset = a.offset;
        validity = validity_of(a);
        index = static_cast<const char*>(a.buffers[1]);
        if (index == nullptr && length > 0) {
            return malformed("no offsets or views");
        }
        if (l != Layout::views) {
            data = static_cast<const char*>(a.buffers[2]);
            return true;
        }
        n_data = a.n_buffers - 3;
        buffers = a.buffers + 2;
        sizes = static_cast<const int64_t*>(a.buffers[a.n_buffers - 1]);
        if (n_data > 0 && sizes == nullptr) {
            return malformed("no sizes of the views' buffers");
        }
        return true;
    }

    bool is_null(int64_t i) const noexcept
    {
        return !bit_set(validity, offset + i);
    }

    /// Whether `o` reads the same values from the same memory.
    bool same_place(const Values& o) const noexcept
    {
        return layout == o.layout && length == o.length &&
               offset == o.offset && validity == o.validity &&
               index == o.index && data == o.data && n_data == o.n_data &&
               (n_data == 0 || std::memcmp(static_cast<const void*>(buffers),
                                           static_cast<const void*>(o.buffers),
                                           static_cast<size_t>(n_data) *
                                               sizeof *buffers) == 0);
    }

    /// The bytes of value `i`; false (no exception: see `broken`) where the
    /// array breaks its layout.
    template <Layout L>
    bool get(int64_t i, const char*& p, Py_ssize_t& n) const noexcept
    {
        const int64_t j = offset + i;
        if constexpr (L == Layout::views) {
            const char* v = index + j * kViewSize;
            int32_t size;
            std::memcpy(&size, v, sizeof size);
            if (size <= kViewInline) {
                if (size < 0) {
                    return false;
                }
                p = v + 4;
                n = size;
                return true;
            }
            int32_t buffer;
            int32_t at;
            std::memcpy(&buffer, v + 8, sizeof buffer);
            std::memcpy(&at, v + 12, sizeof at);
            if (buffer < 0 || buffer >= n_data || at < 0 ||
                sizes[buffer] < int64_t{at} + size ||
                buffers[buffer] == nullptr) {
                return false;
            }
            p = static_cast<const char*>(buffers[buffer]) + at;
            n = size;
            return true;
        }
        else {
            using Offset =
                std::conditional_t<L == Layout::offsets32, int32_t, int64_t>;
            Offset b[2];
            std::memcpy(b, index + j * sizeof(Offset), sizeof b);
            if (b[0] < 0 || b[1] < b[0] || (data == nullptr && b[1] != b[0])) {
                return false;
            }
            p = data == nullptr ? "" : data + b[0];
            n = static_cast<Py_ssize_t>(b[1] - b[0]);
            return true;
        }
    }
};

/// Fails for a value that `Values::get` could not read.
[[gnu::cold]] bool broken() noexcept
{
    return malformed("a value's offsets or view out of its buffers");
}

// --- The loop ---------------------------------------------------------------

/// After this many changes of the alphabet in one call, the answers are no
/// longer kept: each change costs a pass over the table.
constexpr unsigned kMostForgets = 64;

/// A dictionary index mapped to no answer yet.
constexpr int64_t kUnmapped = INT64_MIN;

class Collector {
public:
    Collector(PyObject* alphabet, const ItemMethod& method, bool encode,
              int32_t fallback, Int32Buffer& out) noexcept
        : alphabet_(alphabet),
          method_(method),
          encode_(encode),
          fallback_(fallback),
          out_(out),
          caching_(method.is_base() && private_layout.dict_version)
    {
    }
    Collector(const Collector&) = delete;
    Collector& operator=(const Collector&) = delete;
    Collector(Collector&&) = delete;
    Collector& operator=(Collector&&) = delete;
    ~Collector() { PyMem_Free(map_); }

    bool run(Column& column) noexcept;

    /// A value of a block, read ahead of its turn.
    struct Ahead {
        const char* p;
        Py_ssize_t n;
        uint64_t h;
        int64_t at;    // its slot, once found; -1 before
        uint8_t what;  // 0 a value, 1 a null, 2 unreadable
    };

private:
    template <Layout L>
    void stage(const Values& v, int64_t i, Ahead& a) noexcept;
    bool ask_ahead(Ahead* ahead, int64_t count) noexcept;
    bool made(Ahead* ahead, int64_t j, int64_t& at) noexcept;
    void forget_places_if_grown(Ahead* ahead, int64_t j) noexcept;
    void learn_probed(Ahead* ahead, int64_t j, StrTableView::Probe end,
                      const StrEntry* e) noexcept;
    template <Layout L, class T>
    bool mapped_as(const Ints& ix, const Values& d) noexcept;
    template <Layout L>
    bool mapped_block(const Ints& ix, const Values& d, int64_t start,
                      int64_t count) noexcept;
    template <Layout L>
    bool mapped_item(Ahead* ahead, int64_t j, int64_t count, int64_t at,
                     const Values& d) noexcept;
    bool chunk(const ArrowArray& a, bool dictionary, const ValueType& type,
               IntType index) noexcept;
    template <Layout L>
    bool plain(const Values& v) noexcept;
    template <Layout L>
    bool plain_direct(const Values& v, int64_t start, int64_t count) noexcept;
    template <Layout L>
    bool mapped(const Ints& ix, const Values& d) noexcept;
    bool map_for(const Values& d, int64_t items) noexcept;

    /// Puts the answer for the value `p`/`n`; `*slot` is its slot.
    bool value(const char* p, Py_ssize_t n, Slot** slot) noexcept
    {
        return value(table_.hash(p, n), p, n, slot);
    }

    bool value(uint64_t h, const char* p, Py_ssize_t n, Slot** slot) noexcept
    {
        const int64_t at = table_.find_or_add(h, p, n);
        if (at < 0) [[unlikely]] {
            return false;
        }
        Slot& s = table_.at(at);
        *slot = &s;
        return answer(s, at);
    }

    /// Puts the answer for the value of `s` (slot `at` of the table, or -1
    /// for a null), asking the alphabet when it is not known.
    bool answer(Slot& s, int64_t at) noexcept
    {
        if (s.known()) [[likely]] {
            put(s.answer);
            return true;
        }
        return ask(s, at);
    }

    void put(int32_t answer) noexcept
    {
        out_.put(answer == -1 ? fallback_ : answer);
    }

    bool ask(Slot& s, int64_t at) noexcept;

    /// Makes room for the next answer (the check point runs there).
    bool room() noexcept
    {
        const bool ok = out_.make_room();
        look_again();
        if (!ok) {
            note_item(k_);
        }
        return ok;
    }

    /// After Python code may have run: drops the answers if the alphabet
    /// is not as it was.
    void look_again() noexcept
    {
        if (!caching_) {
            return;
        }
        Seen now = Seen::of(alphabet_);
        if (!now.same(seen_)) {
            forget();
        }
        seen_ = std::move(now);
    }

    void forget() noexcept
    {
        table_.forget();
        null_.meta &= ~uint32_t{1};
        for (int64_t i = 0; i < map_size_; ++i) {
            map_[i] = kUnmapped;
        }
        if (++forgets_ >= kMostForgets) {
            caching_ = false;
        }
    }

    PyObject* alphabet_;
    const ItemMethod& method_;
    bool encode_;
    int32_t fallback_;
    Int32Buffer& out_;
    bool caching_;
    unsigned forgets_ = 0;
    Seen seen_;
    ValueTable table_;
    Slot null_{Py_None, 0, 0};  ///< None is immortal: not owned
    Py_ssize_t k_ = 0;          ///< the item in turn, over all chunks
    int64_t* map_ = nullptr;    ///< dictionary index -> answer
    int64_t map_size_ = 0;
    Values map_of_{};  ///< the dictionary `map_` is for
    bool mapped_any_ = false;
    bool direct_ = fast_paths_on.arrow_direct;
};

bool Collector::ask(Slot& s, int64_t at) noexcept
{
    int32_t index;
    bool exact;
    {
        Ref key = Ref::newref(s.key);
        Ref got = Ref::steal(method_.call(key.get()));
        if (!got || !to_int32(got.get(), index)) {
            look_again();
            return false;
        }
        exact = PyLong_CheckExact(got.get());
    }
    if (caching_) {
        // The method, the conversion of its answer and the release of both
        // may have run Python code; add_symbol's own registration of a new
        // value is the one change expected.
        Seen now = Seen::of(alphabet_);
        const bool own = encode_ && exact &&
                         now.dict.get() == seen_.dict.get() &&
                         index == seen_.length && seen_.length < kMaxLength &&
                         now.length == seen_.length + 1;
        if (!own && !now.same(seen_)) {
            forget();
        }
        seen_ = std::move(now);
    }
    if (caching_ && exact) {
        s.learn(index);
        const AlphabetRecord* r = as_record(alphabet_);
        if (at >= 0 && index >= 0 && PyList_CheckExact(r->symbols) &&
            index < PyList_GET_SIZE(r->symbols)) {
            table_.share(at, PyList_GET_ITEM(r->symbols, index));
        }
    }
    out_.put(index == -1 && exact ? fallback_ : index);
    return true;
}

/// Items a block of the plain loop: each block's values are hashed and
/// their slots asked for first, then their objects, so that the memory of
/// a large table arrives while earlier items are answered.
constexpr int64_t kBlock = 128;

/// A table of at most this many bytes stays in the nearest caches: its
/// items are answered one after another, with nothing fetched ahead (the
/// staging pays only once the table's memory is far).
constexpr uint64_t kDirectBytes = uint64_t{64} * 1024;

/// What a dictionary block's item is beyond a plain one's: mapped when
/// read, or an index out of the dictionary.
constexpr uint8_t kMapped = 3;
constexpr uint8_t kOutOfRange = 4;

/// Before a block's turn: each of its values that the table has no answer
/// for is looked up in the alphabet's table, all of the block's at once
/// and in stages (its first slot, the entry the slot names, the entry's key
/// and value), so that the block's lookups wait on memory together instead
/// of one after another.  An ASCII value is looked up from its bytes, as
/// the runtime looks up its str (StrTableView::find_ascii), and a key found
/// is looked up by the runtime, whose index is the answer where the method
/// would give it unchanged, with no object made; any other value is made
/// now (or found)
/// and what the method's lookup of it will read is asked for ahead.  No
/// Python code runs here: the keys made are exact str, whose hash is the
/// runtime's own.
bool Collector::ask_ahead(Ahead* ahead, int64_t count) noexcept
{
    const AlphabetRecord* r = as_record(alphabet_);
    const StrTableView view = caching_ && table_.kind() == Kind::str
                                  ? StrTableView::of(r->indexes)
                                  : StrTableView{};
    const bool probing = view.slots != nullptr && fast_paths_on.arrow_probe;
    using Probe = StrTableView::Probe;
    // The values looked up from their bytes, and those whose object the
    // method will look up.
    StrTableView::Lookup lookups[kBlock];
    int64_t probed[kBlock];  // their items
    int64_t n_probed = 0;
    struct Asked {
        Py_hash_t hash;
        int64_t entry;
    };
    Asked asked[kBlock];
    int64_t n_asked = 0;
    for (int64_t j = 0; j < count; ++j) {
        ahead[j].at = -1;
        if (ahead[j].what == 0) {
            table_.fetch_key(ahead[j].h);
        }
    }
    for (int64_t j = 0; j < count; ++j) {
        Ahead& a = ahead[j];
        if (a.what != 0) {
            continue;
        }
        int64_t at = table_.find(a.h, a.p, a.n);
        if (at >= 0 && (table_.at(at).known() || view.slots == nullptr)) {
            a.at = at;
            continue;
        }
        if (probing && all_ascii(a.p, a.n)) {
            a.at = at;
            lookups[n_probed] = view.start_ascii(ascii_str_hash(a.p, a.n));
            probed[n_probed++] = j;
            continue;
        }
        if (at < 0 && !made(ahead, j, at)) {
            break;
        }
        if (view.slots == nullptr) {
            continue;
        }
        const Py_hash_t h = PyObject_Hash(table_.at(at).key);
        asked[n_asked++] = {h, -1};
        __builtin_prefetch(view.slot(h));
    }
    // A read a round for each lookup under way: the memory each asks for
    // arrives while the others take their turns.
    Probe ends[kBlock];
    const StrEntry* found[kBlock];
    int64_t order[kBlock];
    for (int64_t k = 0; k < n_probed; ++k) {
        order[k] = k;
        found[k] = nullptr;
    }
    for (int64_t active = n_probed; active > 0;) {
        int64_t kept = 0;
        for (int64_t i = 0; i < active; ++i) {
            const int64_t k = order[i];
            const Ahead& a = ahead[probed[k]];
            ends[k] = view.step_ascii(lookups[k], a.p, a.n, &found[k]);
            if (ends[k] == Probe::pending) {
                order[kept++] = k;
            }
        }
        active = kept;
    }
    for (int64_t i = 0; i < n_asked; ++i) {
        asked[i].entry = view.entry(asked[i].hash);
        if (asked[i].entry >= 0) {
            __builtin_prefetch(view.entries + asked[i].entry);
        }
    }
    for (int64_t i = 0; i < n_asked; ++i) {
        if (asked[i].entry >= 0) {
            const StrEntry& e = view.entries[asked[i].entry];
            if (e.me_key != nullptr) {
                __builtin_prefetch(e.me_key);
                __builtin_prefetch(e.me_value);
            }
        }
    }
    for (int64_t k = 0; k < n_probed; ++k) {
        learn_probed(ahead, probed[k], ends[k], found[k]);
    }
    return true;
}

/// Makes the object of item `j`'s value, not in the table: false when that
/// failed (the exception cleared: the item is made again in its turn,
/// where the failure is noted).
bool Collector::made(Ahead* ahead, int64_t j, int64_t& at) noexcept
{
    Ahead& a = ahead[j];
    at = table_.add(a.h, a.p, a.n);
    forget_places_if_grown(ahead, j);
    if (at < 0) {
        PyErr_Clear();
        return false;
    }
    a.at = at;
    return true;
}

/// After the table may have grown: the places found before, for every
/// item of the block but `j`, moved with its slots.
void Collector::forget_places_if_grown(Ahead* ahead, int64_t j) noexcept
{
    if (table_.grew()) {
        for (int64_t i = 0; i < kBlock; ++i) {
            if (i != j) {
                ahead[i].at = -1;
            }
        }
    }
}

/// Item `j`'s value, ASCII, as the lookup of the alphabet's table from
/// its bytes ended (`e`: the entry found).  That lookup only points at a
/// key: the answer is the runtime's own lookup of that key, which finds it
/// at once in memory already fetched.  Where it gives an index the method
/// gives back unchanged (an exact int in range; for encode, not the
/// length, which add_symbol would register again), that is the item's
/// answer, with the key itself in the call's table.  Any other item, and a
/// value not found, is left to the method in the item's turn.
void Collector::learn_probed(Ahead* ahead, int64_t j, StrTableView::Probe end,
                             const StrEntry* e) noexcept
{
    if (end != StrTableView::Probe::found) {
        return;
    }
    Ahead& a = ahead[j];
    // No Python code has run since the probe read the entry, and the
    // runtime's lookup of an exact str in a table of str keys runs none.
    PyObject* key = e->me_key;
    PyObject* found = nullptr;
    if (PyDict_GetItemRef(as_record(alphabet_)->indexes, key, &found) <= 0) {
        PyErr_Clear();
        return;
    }
    const Ref v = Ref::steal(found);
    if (!PyLong_CheckExact(v.get()) ||
        !PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(v.get()))) {
        return;
    }
    const int64_t answer =
        PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(v.get()));
    if (answer < 0 || answer > INT32_MAX ||
        (encode_ && answer == as_record(alphabet_)->length)) {
        return;
    }
    // An earlier item of the block may have had the same value.
    int64_t at = a.at >= 0 ? a.at : table_.find(a.h, a.p, a.n);
    if (at < 0) {
        at = table_.add_key(a.h, key);
        forget_places_if_grown(ahead, j);
        if (at < 0) {
            PyErr_Clear();
            return;
        }
    }
    else {
        table_.share(at, key);
    }
    a.at = at;
    Slot& s = table_.at(at);
    if (!s.known()) {
        s.learn(static_cast<int32_t>(answer));
        ++fast_path_counts.arrow_probed;
    }
}

/// Reads value `i` of `v` into `a` for its block: what it is, and for a
/// value its bytes and hash, its first slot in the call's table asked for.
template <Layout L>
void Collector::stage(const Values& v, int64_t i, Ahead& a) noexcept
{
    if (v.is_null(i)) {
        a.what = 1;
    }
    else if (!v.template get<L>(i, a.p, a.n)) {
        a.what = 2;
    }
    else {
        a.what = 0;
        a.h = table_.hash(a.p, a.n);
        table_.fetch_slot(a.h);
    }
}

template <Layout L>
bool Collector::plain_direct(const Values& v, int64_t start,
                             int64_t count) noexcept
{
    for (int64_t i = start; i < start + count; ++i, ++k_) {
        if (!out_.has_room() && !room()) [[unlikely]] {
            return false;
        }
        const char* p;
        Py_ssize_t n;
        Slot* s;
        bool ok;
        if (v.is_null(i)) {
            ok = answer(null_, -1);
        }
        else if (v.template get<L>(i, p, n)) [[likely]] {
            ok = value(p, n, &s);
        }
        else {
            ok = broken();
        }
        if (!ok) [[unlikely]] {
            note_item(k_);
            return false;
        }
    }
    return true;
}

template <Layout L>
bool Collector::plain(const Values& v) noexcept
{
    Ahead ahead[kBlock];
    for (int64_t start = 0; start < v.length; start += kBlock) {
        const int64_t count = std::min(kBlock, v.length - start);
        if (direct_ && table_.bytes() <= kDirectBytes) {
            if (!plain_direct<L>(v, start, count)) [[unlikely]] {
                return false;
            }
            continue;
        }
        for (int64_t j = 0; j < count; ++j) {
            stage<L>(v, start + j, ahead[j]);
        }
        if (!ask_ahead(ahead, count)) [[unlikely]] {
            return false;
        }
        for (int64_t j = 0; j < count; ++j, ++k_) {
            if (!out_.has_room() && !room()) [[unlikely]] {
                return false;
            }
            const Ahead& a = ahead[j];
            Slot* s;
            bool ok;
            if (a.what == 0 && a.at >= 0) [[likely]] {
                ok = answer(table_.at(a.at), a.at);
            }
            else if (a.what == 0) {
                // Not found ahead (an allocation failed there): found now,
                // which may move the places found for the items after it.
                ok = value(a.h, a.p, a.n, &s);
                if (table_.grew()) {
                    for (int64_t i = j + 1; i < count; ++i) {
                        ahead[i].at = -1;
                    }
                }
            }
            else {
                ok = a.what == 1 ? answer(null_, -1) : broken();
            }
            if (!ok) [[unlikely]] {
                note_item(k_);
                return false;
            }
        }
    }
    return true;
}

bool Collector::map_for(const Values& d, int64_t items) noexcept
{
    if (mapped_any_ && map_of_.same_place(d)) {
        return true;
    }
    // A dictionary of its own: the chunk before it (whose dictionary this
    // one may share) is still held, so the same place is the same values.
    PyMem_Free(map_);
    map_ = nullptr;
    map_size_ = 0;
    mapped_any_ = false;
    if (static_cast<uint64_t>(d.length) > PY_SSIZE_T_MAX / sizeof(int64_t)) {
        PyErr_NoMemory();
        return false;
    }
    map_ = static_cast<int64_t*>(PyMem_Malloc(
        static_cast<size_t>(d.length > 0 ? d.length : 1) * sizeof(int64_t)));
    if (map_ == nullptr) {
        PyErr_NoMemory();
        return false;
    }
    map_size_ = d.length;
    for (int64_t i = 0; i < map_size_; ++i) {
        map_[i] = kUnmapped;
    }
    map_of_ = d;
    mapped_any_ = true;
    // The dictionary's values, or the chunk's items where fewer, bound the
    // distinct values it brings: the table is sized for them once.
    return table_.reserve(static_cast<uint64_t>(
        std::max<int64_t>(0, std::min(d.length, items))));
}

template <Layout L>
bool Collector::mapped(const Ints& ix, const Values& d) noexcept
{
    if (!map_for(d, ix.length)) {
        return false;
    }
    switch (ix.type.width * 2 + (ix.type.is_signed ? 1 : 0)) {
        case 2:
            return mapped_as<L, uint8_t>(ix, d);
        case 3:
            return mapped_as<L, int8_t>(ix, d);
        case 4:
            return mapped_as<L, uint16_t>(ix, d);
        case 5:
            return mapped_as<L, int16_t>(ix, d);
        case 8:
            return mapped_as<L, uint32_t>(ix, d);
        case 9:
            return mapped_as<L, int32_t>(ix, d);
        case 16:
            return mapped_as<L, uint64_t>(ix, d);
        default:
            return mapped_as<L, int64_t>(ix, d);
    }
}

/// The dictionary loop over indices of type `T`: an index mapped already is
/// answered on the spot; the first that is not starts a block from it.
template <Layout L, class T>
bool Collector::mapped_as(const Ints& ix, const Values& d) noexcept
{
    const auto size = static_cast<uint64_t>(d.length);
    int64_t i = 0;
    while (i < ix.length) {
        if (!out_.has_room() && !room()) [[unlikely]] {
            return false;
        }
        if (!ix.is_null(i)) [[likely]] {
            T raw;
            std::memcpy(&raw, ix.data + (ix.offset + i) * sizeof(T),
                        sizeof raw);
            bool negative = false;
            if constexpr (std::is_signed_v<T>) {
                negative = raw < 0;
            }
            // Not negative here: the value as unsigned is the index.
            const auto at = static_cast<uint64_t>(
                static_cast<std::make_unsigned_t<T>>(raw));
            if (!negative && at < size) [[likely]] {
                const int64_t m = map_[at];
                if (m != kUnmapped) [[likely]] {
                    put(static_cast<int32_t>(m));
                    ++i;
                    ++k_;
                    continue;
                }
            }
        }
        const int64_t count = std::min(kBlock, ix.length - i);
        if (!mapped_block<L>(ix, d, i, count)) [[unlikely]] {
            return false;
        }
        i += count;
    }
    return true;
}

/// Items `start` .. `start + count - 1` of a dictionary column: their
/// indices, and the values of those not mapped yet, found ahead as a plain
/// block's are, then each answered.
template <Layout L>
bool Collector::mapped_block(const Ints& ix, const Values& d, int64_t start,
                             int64_t count) noexcept
{
    Ahead ahead[kBlock];
    int64_t where[kBlock];  // the item's dictionary index
    // The block's indices, and the values of those not mapped yet,
    // found ahead as a plain block's are.
    for (int64_t j = 0; j < count; ++j) {
        Ahead& a = ahead[j];
        a.what = kMapped;
        where[j] = -1;
        if (ix.is_null(start + j)) {
            a.what = 1;
            continue;
        }
        bool big = false;
        const int64_t at = ix.at(start + j, big);
        if (big || at < 0 || at >= d.length) [[unlikely]] {
            a.what = kOutOfRange;
            where[j] = big ? -1 : at;
            continue;
        }
        where[j] = at;
        if (map_[at] != kUnmapped) [[likely]] {
            continue;
        }
        stage<L>(d, at, a);
    }
    if (!ask_ahead(ahead, count)) [[unlikely]] {
        return false;
    }
    for (int64_t j = 0; j < count; ++j, ++k_) {
        if (!out_.has_room() && !room()) [[unlikely]] {
            return false;
        }
        // Mapped when read, and still (nothing was forgotten since).
        if (ahead[j].what == kMapped) [[likely]] {
            const int64_t m = map_[where[j]];
            if (m != kUnmapped) [[likely]] {
                put(static_cast<int32_t>(m));
                continue;
            }
        }
        if (!mapped_item<L>(ahead, j, count, where[j], d)) [[unlikely]] {
            note_item(k_);
            return false;
        }
    }
    return true;
}

template <Layout L>
bool Collector::mapped_item(Ahead* ahead, int64_t j, int64_t count, int64_t at,
                            const Values& d) noexcept
{
    Ahead& a = ahead[j];
    if (a.what == kOutOfRange) [[unlikely]] {
        PyErr_Format(PyExc_IndexError,
                     "Arrow dictionary index %lld out of range "
                     "(the dictionary has %lld values)",
                     static_cast<long long>(at),
                     static_cast<long long>(d.length));
        return false;
    }
    if (at < 0) {
        // A null index.
        return answer(null_, -1);
    }
    const int64_t m = map_[at];
    if (m != kUnmapped) [[likely]] {
        put(static_cast<int32_t>(m));
        return true;
    }
    Slot* s = &null_;
    bool ok;
    if (a.what == 0 && a.at >= 0) {
        s = &table_.at(a.at);
        ok = answer(*s, a.at);
    }
    else if (d.is_null(at)) {
        ok = answer(null_, -1);
    }
    else {
        // Mapped when its block was read, and forgotten since; or not
        // found ahead.
        const char* p = nullptr;
        Py_ssize_t n = 0;
        ok = d.template get<L>(at, p, n) ? value(p, n, &s) : broken();
        if (table_.grew()) {
            for (int64_t i = j + 1; i < count; ++i) {
                ahead[i].at = -1;
            }
        }
    }
    if (!ok) [[unlikely]] {
        return false;
    }
    // Mapped only while the answer holds: a change of the alphabet since
    // has cleared it (and the map).
    if (caching_ && s->known()) {
        map_[at] = s->answer;
    }
    return true;
}

bool Collector::chunk(const ArrowArray& a, bool dictionary,
                      const ValueType& type, IntType index) noexcept
{
    if (a.length > PY_SSIZE_T_MAX - k_ || !out_.reserve(k_ + a.length)) {
        if (!PyErr_Occurred()) {
            PyErr_NoMemory();
        }
        return false;
    }
    Values v;
    if (!dictionary) {
        if (!v.take(a, type.layout)) {
            return false;
        }
        switch (type.layout) {
            case Layout::offsets32:
                return plain<Layout::offsets32>(v);
            case Layout::offsets64:
                return plain<Layout::offsets64>(v);
            case Layout::views:
                return plain<Layout::views>(v);
        }
        return false;
    }
    Ints ix;
    if (!ix.take(a, index)) {
        return false;
    }
    if (a.dictionary == nullptr) {
        return malformed("a dictionary column without its dictionary");
    }
    if (!v.take(*a.dictionary, type.layout)) {
        return false;
    }
    switch (type.layout) {
        case Layout::offsets32:
            return mapped<Layout::offsets32>(ix, v);
        case Layout::offsets64:
            return mapped<Layout::offsets64>(ix, v);
        case Layout::views:
            return mapped<Layout::views>(ix, v);
    }
    return false;
}

[[gnu::cold]] bool refuse_type(const ArrowSchema& schema) noexcept
{
    const ArrowSchema& shown =
        schema.dictionary != nullptr ? *schema.dictionary : schema;
    Ref name = Ref::steal(
        describe_format(shown.format == nullptr ? "" : shown.format));
    if (!name) {
        return false;
    }
    PyErr_Format(PyExc_TypeError,
                 "cannot read an Arrow column of type %U%s: encode and "
                 "lookup read string, large_string, string_view, binary, "
                 "large_binary and binary_view columns and dictionaries of "
                 "them; pass list(column) or column.to_pylist() for any "
                 "other",
                 name.get(),
                 schema.dictionary != nullptr ? " in a dictionary" : "");
    return false;
}

bool Collector::run(Column& column) noexcept
{
    const ArrowSchema& schema = column.schema();
    const bool dictionary = schema.dictionary != nullptr;
    ValueType type;
    IntType index;
    if (!value_type(dictionary ? schema.dictionary->format : schema.format,
                    type) ||
        (dictionary && !int_type(schema.format, index))) {
        return refuse_type(schema);
    }
    table_.begin(type.kind);
    seen_ = Seen::of(alphabet_);
    // Two chunks are held at a time: a chunk's dictionary is compared by
    // its place with the one before, which must not be freed (and its
    // memory taken by the next) meanwhile.
    OwnedArray chunks[2];
    for (unsigned turn = 0;; turn ^= 1) {
        const int got = column.next(chunks[turn]);
        // The producer's release and its get_next may have run Python code.
        look_again();
        if (got <= 0) {
            if (got < 0) {
                note_item(k_);
            }
            return got == 0;
        }
        if (!chunk(*chunks[turn], dictionary, type, index)) {
            return false;
        }
    }
}

}  // namespace

PyObject* collect_column(PyObject* alphabet, PyObject* column,
                         const ItemMethod& method, bool encode,
                         int32_t fallback) noexcept
{
    Column source;
    if (!source.open(column)) {
        return nullptr;
    }
    Int32Buffer out;
    {
        Collector collector(alphabet, method, encode, fallback, out);
        if (!collector.run(source)) {
            return nullptr;
        }
    }
    return out.to_array();
}

}  // namespace mirel::bulk::arrow
