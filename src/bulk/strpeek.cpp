// The str table's view: its one instance and the reading of an alphabet's
// dictionary.
#include "strpeek.hpp"

#include "../common/record.hpp"
#include "switches.hpp"

namespace mirel::bulk {

StrTable str_table;

void StrTable::refresh(PyObject* alphabet) noexcept
{
    fresh_ = true;
    grows_list_ = grows_list_first(as_record(alphabet));
    dict_ = nullptr;
    window_.off();
    PyObject* dict = as_record(alphabet)->indexes;
    if (!PyDict_CheckExact(dict)) {
        return;
    }
    const DictKeysHead* keys = keys_of(dict);
    if (keys->dk_kind != kStrKeysOnly) {
        return;
    }
    dict_ = dict;
    if (!fast_paths_on.str_window) {
        return;
    }
    window_.read(keys);
}

}  // namespace mirel::bulk
