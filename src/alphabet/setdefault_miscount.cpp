// The repair of the runtime's miscounting set-default (see
// setdefault_miscount.hpp).
#include "setdefault_miscount.hpp"

namespace mirel {

bool setdefault_miscounts = false;

namespace {

/// The first release that counts right.
constexpr unsigned long kCountsRight = 0x030D0600;  // 3.13.6

/// Room for every entry that readying and the binding of the methods put in
/// one of our types' dictionaries (19 for Alphabet, 11 for its function
/// objects), with some to spare.
constexpr Py_ssize_t kTypeDictRoom = 32;

/// Counts the entries of `dict` afresh and puts its count right.
void recount(PyObject* dict) noexcept
{
    Py_ssize_t pos = 0;
    Py_ssize_t entries = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value)) {
        ++entries;
    }
    set_dict_count(dict, entries);
}

}  // namespace

void init_setdefault_repair() noexcept
{
    setdefault_miscounts = Py_Version < kCountsRight;
}

int presize_type_dict(PyTypeObject* type) noexcept
{
    PyObject*& dict = static_type_dict(type);
    if (setdefault_miscounts && dict == nullptr) {
        dict = dict_new_presized(kTypeDictRoom);
        if (dict == nullptr) {
            return -1;
        }
    }
    return 0;
}

void recount_type_dict(PyTypeObject* type) noexcept
{
    PyObject* dict = static_type_dict(type);
    if (setdefault_miscounts && dict != nullptr) {
        recount(dict);
    }
}

}  // namespace mirel
