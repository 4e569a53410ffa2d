// One alphabet's per-item method, looked up once per bulk call.
//
// The lookup is the ordinary attribute access `alphabet.add_symbol`, made
// once, as `map(alphabet.add_symbol, symbols)` makes it.  When it finds the
// class's own function (no override in a subclass, nothing in the
// instance's dictionary), each item is passed straight to the function's
// vectorcall entry with the alphabet in front: no bound method and no tuple
// per item, and still the very method body, instance check and traceback
// entry of a call from Python.  Anything else found there is called as it
// is, so an override written in Python runs for every item.
#ifndef MIREL_BULK_METHOD_HPP
#define MIREL_BULK_METHOD_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../common/ref.hpp"
#include "state.hpp"

namespace mirel::bulk {

class ItemMethod {
public:
    /// Looks `base.name` up on `alphabet`; false with an exception set.
    bool resolve(PyObject* alphabet, const BaseMethod& base) noexcept;

    /// True when the class's own method is in use.
    bool is_base() const noexcept { return base_ != nullptr; }

    /// Calls the method with one item (borrowed; the caller keeps it alive
    /// for the call).  A new reference, or null with an exception set.
    PyObject* call(PyObject* item) const noexcept
    {
        return is_base() ? call_as<true>(item) : call_as<false>(item);
    }

    /// The same, for a caller that has already asked `is_base()`: its loop
    /// then holds no test of its own per item.
    template <bool Base>
    PyObject* call_as(PyObject* item) const noexcept
    {
        if constexpr (Base) {
            // Slot 0 is ours to lend, as PY_VECTORCALL_ARGUMENTS_OFFSET
            // allows.
            PyObject* args[3] = {nullptr, alphabet_, item};
            return base_->call(base_->function, args + 1,
                               2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
        }
        else {
            PyObject* args[2] = {nullptr, item};
            return PyObject_Vectorcall(bound_.get(), args + 1,
                                       1 | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       nullptr);
        }
    }

private:
    PyObject* alphabet_ = nullptr;      // borrowed from the call's arguments
    const BaseMethod* base_ = nullptr;  // set when calling the class's own
    Ref bound_;                         // otherwise: what the lookup found
};

}  // namespace mirel::bulk

#endif  // MIREL_BULK_METHOD_HPP
