// The repairs of faults of the runtime's dictionary insertion that show
// when Python code run by its probe (the equality of a key with the same
// hash) changes the dictionary meanwhile.  add_symbol calls them only after
// an insertion during which its length or the dictionary's size moved, so
// they cost nothing otherwise; each tells the fault by what it left in the
// table and does nothing where it is not there.
#ifndef MIREL_ALPHABET_PROBE_CHANGE_REPAIR_HPP
#define MIREL_ALPHABET_PROBE_CHANGE_REPAIR_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common/ref.hpp"

namespace mirel {

/// After an insertion of `symbol` during which Python code ran: mends the
/// table when that code emptied the dictionary while the runtime probed for
/// the key.  An emptied dictionary's table takes str keys only, and the
/// runtime (3.11 to 3.13, before the fix of gh-140551) stores the key there
/// all the same: no later lookup finds it, and anything that reads its hash
/// (a lookup, `popitem`, a resize) takes part of the object for a str's
/// cached hash.  Such a table holds no other key than exact str ones, so the
/// table is rebuilt from those, which runs no Python code, and the caller
/// inserts the symbol again into a table that now converts first.  Returns
/// 1 when rebuilt (the symbol's entry gone), 0 when the table cannot be such
/// a one, -1 with an exception set when the rebuilding failed.
[[gnu::cold]] int rebuild_str_only(PyObject* dict, PyObject* symbol) noexcept;

/// After `offer_index` inserted `symbol` with `stored` as its value while
/// Python code ran (the alphabet's length or its dictionary's size moved):
/// whether that code had already stored the very same object as a key.  The
/// runtime's insertion probes for the key, running the equality of other keys
/// with the same hash, and then fills the first free slot of the key's probe
/// sequence without probing again; when that equality stored the key in a
/// slot freed by a deletion, ahead of where the probe had got, the table ends
/// up holding the key twice.  Our entry is then the table's last one, since
/// no Python code ran after the insertion, and `popitem` takes exactly it
/// back without comparing anything.  Returns the value stored by the earlier
/// entry (the registration the symbol already has), or null: with an
/// exception set when taking back failed, without one when the key is held
/// once.
[[gnu::cold]] Ref stored_meanwhile(PyObject* dict, PyObject* symbol,
                                   PyObject* stored) noexcept;

}  // namespace mirel

#endif  // MIREL_ALPHABET_PROBE_CHANGE_REPAIR_HPP
