// What a bulk call binds: its arguments, its traceback entry, get_symbol's
// answer for the indexes decode does not serve itself, and the alphabet's
// per-item method.
#include <cstdio>

#include "../common/args.hpp"
#include "../common/record.hpp"
#include "../common/traceback.hpp"
#include "bulk.hpp"

namespace mirel::bulk {

namespace {

/// 1 when `key` is the keyword "default", 0 when it is another str, -1
/// with TypeError when it is no str (only the C protocol can pass one).
/// Runs no Python code: a str subclass is compared by value.
int is_default_name(const char* name, PyObject* key) noexcept
{
    if (key == state.default_name) {
        return 1;
    }
    if (PyUnicode_CheckExact(key)) [[likely]] {
        return str_equal(key, state.default_name) ? 1 : 0;
    }
    if (!PyUnicode_Check(key)) {
        keywords_not_strings(name);
        return -1;
    }
    return PyUnicode_Compare(key, state.default_name) == 0 ? 1 : 0;
}

bool bind(const char* name, bool takes_default, PyObject* const* args,
          Py_ssize_t nargs, PyObject* kwnames, BulkArgs& out) noexcept
{
    const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    // A function without keyword parameters refuses every keyword before it
    // counts the positional arguments, as the runtime's own do.
    if (!takes_default && nkw > 0) {
        no_keywords(name);
        return false;
    }
    const Py_ssize_t most = takes_default ? 3 : 2;
    if (nargs < 2 || nargs > most) {
        count_error(name, 2, most, nargs);
        return false;
    }
    out.alphabet = args[0];
    out.items = args[1];
    out.fallback = nargs == 3 ? args[2] : nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        const int match = is_default_name(name, key);
        if (match < 0) {
            return false;
        }
        if (match == 0) {
            unexpected_keyword(name, key);
            return false;
        }
        if (out.fallback != nullptr) {
            multiple_values(name, key);
            return false;
        }
        out.fallback = args[nargs + i];
    }
    if (!PyObject_TypeCheck(out.alphabet, state.alphabet_type)) {
        bad_argument(name, "argument 1", state.alphabet_type->tp_name,
                     out.alphabet);
        return false;
    }
    return true;
}

}  // namespace

bool bind_args(const char* name, bool takes_default, ItemsArg items,
               PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
               BulkArgs& out) noexcept
{
    if (!bind(name, takes_default, args, nargs, kwnames, out)) {
        bulk_failed(name);
        return false;
    }
    if (items == ItemsArg::symbols && PyUnicode_Check(out.items))
        [[unlikely]] {
        bad_argument(name, "argument 2", "an iterable of symbols", out.items);
        bulk_failed(name);
        return false;
    }
    return true;
}

bool index_default(const char* name, const BulkArgs& bound,
                   int32_t& out) noexcept
{
    out = -1;
    if (bound.fallback != nullptr &&
        !arg_to_int32(name, "default", bound.fallback, out)) {
        bulk_failed(name);
        return false;
    }
    return true;
}

PyObject* bulk_failed(const char* name) noexcept
{
    char entry[64];
    std::snprintf(entry, sizeof entry, "mirel._bulk.%s", name);
    add_traceback_entry("<mirel._bulk>", entry, nullptr);
    return nullptr;
}

PyObject* get_symbol_call(PyObject* alphabet, PyObject* index) noexcept
{
    int32_t converted;
    return get_symbol_converting(alphabet, index, &converted);
}

PyObject* get_symbol_converting(PyObject* alphabet, PyObject* index,
                                int32_t* converted) noexcept
{
    // The conversion may run Python code that drops the index.
    Ref hold = Ref::newref(index);
    int32_t v;
    if (!to_int32(index, v)) {
        return bulk_failed("decode");
    }
    // The fields are read after the conversion, as get_symbol reads them.
    PyObject* answer = symbol_at(alphabet, v);
    if (answer == nullptr) {
        return bulk_failed("decode");
    }
    *converted = v;
    return answer;
}

bool ItemMethod::resolve(PyObject* alphabet, const BaseMethod& base) noexcept
{
    alphabet_ = alphabet;
    Ref found = Ref::steal(PyObject_GetAttr(alphabet, base.name));
    if (!found) {
        return false;
    }
    // The class's own function, fetched through the instance, comes back
    // bound to exactly this alphabet.
    if (PyMethod_Check(found.get()) &&
        PyMethod_GET_FUNCTION(found.get()) == base.function &&
        PyMethod_GET_SELF(found.get()) == alphabet) {
        base_ = &base;
        return true;
    }
    bound_ = std::move(found);
    return true;
}

}  // namespace mirel::bulk
