// encode and lookup: one call of add_symbol or get_index per symbol, each
// answer stored as a 32-bit index.
//
// The per-item method does all the work, so the results, errors, traceback
// entries and re-entrant behaviour are the method's own; this file only
// walks the symbols and collects the answers.  The exceptions are str
// symbols (strpeek.hpp): one whose answer can be read from the dictionary
// with no Python code run and no change made, and one found absent whose
// registration provably runs no Python code and cannot fail, which is all
// that add_symbol does with it then.  Either gives exactly the method's
// answer without the call.  Over a list or tuple and a table larger than
// the caches, the str items a few places ahead are hashed and their slots,
// entries, keys and values asked for ahead of their turn (StrTable::ahead),
// which hides the memory's latency and runs no Python code.
#include <cstdint>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "arrow_import.hpp"
#include "arrow_strings.hpp"
#include "bulk.hpp"
#include "items.hpp"
#include "output.hpp"
#include "str_register.hpp"
#include "strpeek.hpp"
#include "switches.hpp"

namespace mirel::bulk {

namespace {

/// Stores a method's `answer` (null after a failure) as a 32-bit index in
/// the room made for it, with a stranger's answer replaced by `fallback`;
/// false with an exception set.
bool put_answer(Ref answer, int32_t fallback, Int32Buffer& out) noexcept
{
    int32_t index;
    if (!answer || !to_int32(answer.get(), index)) [[unlikely]] {
        return false;
    }
    // get_index answers the int -1 for a stranger; a stored value that only
    // converts to -1 (-1.5, say) is the symbol's index as the method gives
    // it.
    const bool stranger = index == -1 && PyLong_CheckExact(answer.get());
    out.put(stranger ? fallback : index);
    return true;
}

/// Stores the answer of `method` for every symbol, with a stranger's
/// answer replaced by `fallback`.  The room for each answer is made before
/// the call, so that an answer once given is never lost.
template <bool Base>
bool collect_items(const ItemMethod& method, PyObject* symbols,
                   int32_t fallback, Int32Buffer& out) noexcept
{
    return for_each_item_held_in<false>(symbols, out, [&](PyObject* symbol) {
        return put_answer(Ref::steal(method.call_as<Base>(symbol)), fallback,
                          out);
    });
}

/// The room for encode's and lookup's answers: making it may run Python
/// code (the signal handlers), after which the table must be read again.
struct WatchedRoom {
    Int32Buffer& out;

    bool has_room() const noexcept { return out.has_room(); }
    bool make_room() noexcept
    {
        const bool ok = out.make_room();
        str_table.stale();
        return ok;
    }
};

/// One item of encode's or lookup's loop with the class's own method,
/// answering a str symbol from the dictionary itself where that is sure to
/// give the method's answer (see strpeek.hpp).  For encode (`Encode`), a
/// symbol found with an index other than the length is what add_symbol
/// returns with no change at all; the length itself means a record that
/// add_symbol registers again, and a symbol absent is registered: both go
/// to the method.  For lookup, a symbol absent is one get_index answers -1
/// for.  An absent str is registered here where that is sure to be what
/// add_symbol does (StrTable::register_absent).  `Iterated`: the items
/// come from an iterator, whose every step may run Python code.
template <bool Encode, bool Iterated>
struct PeekingStep {
    const ItemMethod& method;
    PyObject* alphabet;
    int32_t fallback;
    Int32Buffer& out;

    [[gnu::always_inline]] void ahead(PyObject* const* items, Py_ssize_t k,
                                      Py_ssize_t n) const noexcept
    {
        str_table.update(alphabet);
        str_table.ahead(items, k, n);
    }

    /// The item is borrowed: only the method call below runs Python code,
    /// and that holds it.  The room for its answer is made before it is
    /// fetched (for_each_item_in).
    bool operator()(PyObject* symbol) const noexcept
    {
        if (Iterated) {
            str_table.stale();
        }
        str_table.update(alphabet);
        int32_t index;
        const Peek peek =
            Encode ? str_table.peek_registering(alphabet, symbol, index)
                   : str_table.peek(symbol, index);
        if (peek == Peek::found &&
            (!Encode || index != as_record(alphabet)->length)) [[likely]] {
            str_table.count_peeked();
            out.put(index == -1 ? fallback : index);
            return true;
        }
        if (!Encode && peek == Peek::absent) {
            str_table.count_peeked();
            out.put(fallback);
            return true;
        }
        bool ok;
        {
            Ref hold = Ref::newref(symbol);
            ok = put_answer(Ref::steal(method.call_as<true>(symbol)), fallback,
                            out);
        }
        // After the call, the conversion of its answer and the release of
        // the item (the last reference, if the call took it out of the
        // list: its __del__ runs there): each may have run Python code, a
        // nested bulk call that left its own table here included.
        str_table.stale();
        return ok;
    }
};

/// encode's or lookup's loop with the class's own method and the str peek.
template <bool Encode>
bool collect_peeking(const ItemMethod& method, PyObject* alphabet,
                     PyObject* symbols, int32_t fallback,
                     Int32Buffer& out) noexcept
{
    WatchedRoom room{out};
    // Whatever the table last read belongs to another call.
    str_table.stale();
    str_table.begin();
    bool ok;
    if (PyList_CheckExact(symbols) || PyTuple_CheckExact(symbols)) {
        ok = for_each_item_in<false>(
            symbols, room,
            PeekingStep<Encode, false>{method, alphabet, fallback, out});
    }
    else {
        ok = for_each_item_in<false>(
            symbols, room,
            PeekingStep<Encode, true>{method, alphabet, fallback, out});
    }
    str_table.take_counts(fast_path_counts);
    return ok;
}

/// encode's and lookup's loop (encode's with `fallback` -1): an array('i')
/// of the answers, or null with an exception set.
PyObject* collect(PyObject* alphabet, PyObject* symbols,
                  const BaseMethod& base, int32_t fallback) noexcept
{
    ItemMethod method;
    if (!method.resolve(alphabet, base)) {
        return nullptr;
    }
    if (const int arrow = arrow::exports_arrow(symbols); arrow != 0) {
        return arrow < 0 ? nullptr
                         : arrow::collect_column(alphabet, symbols, method,
                                                 &base == &state.add_symbol,
                                                 fallback);
    }
    Int32Buffer out;
    const Py_ssize_t expected = expected_items(symbols);
    if (expected < 0 || !out.reserve(expected)) {
        return nullptr;
    }
    bool ok;
    if (!method.is_base()) {
        ok = collect_items<false>(method, symbols, fallback, out);
    }
    else if (!fast_paths_on.str_peek) {
        ok = collect_items<true>(method, symbols, fallback, out);
    }
    else if (&base == &state.add_symbol) {
        ok = collect_peeking<true>(method, alphabet, symbols, fallback, out);
    }
    else {
        ok = collect_peeking<false>(method, alphabet, symbols, fallback, out);
    }
    if (!ok) {
        return nullptr;
    }
    return out.to_array();
}

}  // namespace

PyObject* bulk_encode(PyObject* /*module*/, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    BulkArgs a;
    if (!bind_args("encode", false, ItemsArg::symbols, args, nargs, kwnames,
                   a)) {
        return nullptr;
    }
    return collect(a.alphabet, a.items, state.add_symbol, -1);
}

PyObject* bulk_lookup(PyObject* /*module*/, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    BulkArgs a;
    if (!bind_args("lookup", true, ItemsArg::symbols, args, nargs, kwnames,
                   a)) {
        return nullptr;
    }
    int32_t fallback;
    if (!index_default("lookup", a, fallback)) {
        return nullptr;
    }
    return collect(a.alphabet, a.items, state.get_index, fallback);
}

}  // namespace mirel::bulk
