// encode's own registration of a str the look found absent.
#include "str_register.hpp"

#include "../common/private_layout.hpp"
#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "switches.hpp"

namespace mirel::bulk {

int64_t StrTable::register_absent(PyObject* alphabet,
                                  PyObject* symbol) noexcept
{
    // The view is as `update()` read it: `dict_` is the record's
    // dictionary, an exact one of str keys only.
    if (!fast_paths_on.str_register || !window_.bounded()) {
        return kDeclined;
    }
    AlphabetRecord* self = as_record(alphabet);
    const DictKeysHead* keys = keys_of(dict_);
    if (keys->dk_usable <= 0 || watcher_bits(dict_) != 0 ||
        !append_is_sure(self)) {
        return kDeclined;
    }
    const int32_t length = self->length;
    Ref stored = Ref::steal(PyLong_FromLong(length));
    if (!stored) {
        // Nothing changed: the method tries again, and fails as it fails.
        PyErr_Clear();
        return kDeclined;
    }
    // The symbol's hash is cached, the keys are compared by identity and
    // characters, and the entry takes room the table has: no Python code,
    // no allocation.
    if (PyDict_SetItem(dict_, symbol, stored.get()) < 0) [[unlikely]] {
        PyErr_Clear();
        return kDeclined;
    }
    // Sure to succeed, as checked above.
    append_symbol(self, symbol, length);
    grows_list_ = grows_list_first(self);
    ++registered_;
    // The same table, with one entry more for the window to read; one that
    // grew after all is read again.
    if (keys_of(dict_) != keys) [[unlikely]] {
        stale();
    }
    else {
        window_.set_entries(static_cast<size_t>(keys->dk_nentries));
    }
    return length;
}

}  // namespace mirel::bulk
