// decode's decoder: the index objects that take more than a compact int's
// read, and the plain path through get_symbol's own conversion.
#include "decoder.hpp"

namespace mirel::bulk {

PyObject* Decoder::decode_other(PyObject* index) const noexcept
{
    if (PyLong_Check(index)) {
        // Read directly, as the core reads an int or a subclass of it.
        int overflow;
        const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
        if (overflow == 0) {
            if (PyObject* s = from_record(v)) {
                return s;
            }
        }
        return from_get_symbol(index);
    }
    return converting(index);
}

PyObject* Decoder::converting(PyObject* index) const noexcept
{
    // The conversion may run Python code that drops the index.
    Ref hold = Ref::newref(index);
    int32_t converted = 0;
    Ref answer =
        Ref::steal(get_symbol_converting(alphabet_, index, &converted));
    if (answer.get() == Py_None &&
        answer_for(converted, as_record(alphabet_)->length, 0) ==
            Answer::fallback) {
        // None for an index out of range, not a None stored in range:
        // `length` is read after the conversion, as get_symbol reads it.
        return Py_NewRef(fallback_);
    }
    return answer.release();
}

}  // namespace mirel::bulk
