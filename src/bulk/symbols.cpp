// encode and lookup: one call of add_symbol or get_index per symbol, each
// answer stored as a 32-bit index.
//
// The per-item method does all the work, so the results, errors, traceback
// entries and re-entrant behaviour are the method's own; this file only
// walks the symbols and collects the answers.
#include <cstdint>

#include "../ext/ref.hpp"
#include "args.hpp"
#include "convert.hpp"
#include "functions.hpp"
#include "items.hpp"
#include "method.hpp"
#include "output.hpp"
#include "state.hpp"

namespace mirel::bulk {

namespace {

/// Stores the answer of `method` for every symbol, with -1 replaced by
/// `fallback`.
template <bool Base>
bool collect_items(const ItemMethod& method, PyObject* symbols,
                   int32_t fallback, Int32Buffer& out) noexcept
{
    return for_each_item_held(symbols, [&](PyObject* symbol) {
        Ref answer = Ref::steal(method.call_as<Base>(symbol));
        int32_t index;
        if (!answer || !to_int32(answer.get(), index)) [[unlikely]] {
            return false;
        }
        return out.push(index == -1 ? fallback : index);
    });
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
    Int32Buffer out;
    const Py_ssize_t expected = expected_items(symbols);
    if (expected < 0 || !out.reserve(expected)) {
        return nullptr;
    }
    const bool ok = method.is_base()
                        ? collect_items<true>(method, symbols, fallback, out)
                        : collect_items<false>(method, symbols, fallback, out);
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
    if (!bind_args("encode", false, args, nargs, kwnames, a)) {
        return nullptr;
    }
    return collect(a.alphabet, a.items, state.add_symbol, -1);
}

PyObject* bulk_lookup(PyObject* /*module*/, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) noexcept
{
    BulkArgs a;
    if (!bind_args("lookup", true, args, nargs, kwnames, a)) {
        return nullptr;
    }
    int32_t fallback = -1;
    if (a.fallback != nullptr && !to_int32(a.fallback, fallback)) {
        return nullptr;
    }
    return collect(a.alphabet, a.items, state.get_index, fallback);
}

}  // namespace mirel::bulk
