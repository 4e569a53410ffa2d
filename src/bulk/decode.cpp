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

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "arrow_import.hpp"
#include "arrow_ints.hpp"
#include "bulk.hpp"
#include "decode_readers.hpp"
#include "decoder.hpp"
#include "items.hpp"
#include "output.hpp"
#include "ref_tally.hpp"
#include "switches.hpp"

namespace mirel::bulk {

namespace {

/// How many items ahead a tallied run fetches the index objects of a list.
constexpr Py_ssize_t kAhead = 8;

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
            const Resume resume = buffer.pass_check_point(indexes, j);
            if (resume == Resume::go) {
                in = buffer.reader_again<Reader>();
                n = buffer.size();
            }
            return resume;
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
