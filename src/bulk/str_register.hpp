// encode's own registration of a new str, and encode's look that uses it.
//
// encode also registers a str that the look found absent without calling
// add_symbol (StrTable::register_absent), where the registration provably
// runs no Python code and cannot fail: the list has room for the symbol,
// the table has room for its entry (so nothing is allocated but the int of
// its index, and a failure to make that leaves everything to the method),
// and no watcher watches the dictionary, since an insertion tells them and
// they may run anything.  add_symbol does exactly the same then: it inserts
// the symbol under the length, appends it and takes the length past it.
// Whether a dictionary is watched is told by the low bits of its version
// tag, one a watcher (private_layout.hpp's `watcher_bits`).
#ifndef MIREL_BULK_STR_REGISTER_HPP
#define MIREL_BULK_STR_REGISTER_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "strpeek.hpp"

namespace mirel::bulk {

[[gnu::always_inline]] inline Peek StrTable::peek_registering(
    PyObject* alphabet, PyObject* symbol, int32_t& index) noexcept
{
    const Peek peek = this->peek(symbol, index);
    if (peek != Peek::absent) [[likely]] {
        if (peek == Peek::found && grows_list_) [[unlikely]] {
            return Peek::unknown;
        }
        return peek;
    }
    const int64_t registered = register_absent(alphabet, symbol);
    if (registered == kDeclined) {
        return Peek::absent;
    }
    index = static_cast<int32_t>(registered);
    return Peek::found;
}

}  // namespace mirel::bulk

#endif  // MIREL_BULK_STR_REGISTER_HPP
