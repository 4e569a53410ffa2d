// get_symbol's answer for the indexes that decode does not serve itself.
#include "convert.hpp"

#include <cstdio>

#include "../common/record.hpp"
#include "../common/ref.hpp"
#include "../common/traceback.hpp"

namespace mirel::bulk {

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

}  // namespace mirel::bulk
