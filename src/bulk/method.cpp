// One alphabet's per-item method, looked up once per bulk call.
#include "method.hpp"

namespace mirel::bulk {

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
