// Traceback entries for failures inside the module.
#include "traceback.hpp"

#include <frameobject.h>

#include "module.hpp"
#include "ref.hpp"

namespace mirel {

namespace {

// Entries name the failing function but claim no source file or line: the
// failure is reported far from the line that detected it, and a claimed line
// that is not the failing one misleads more than none.
constexpr const char kEntryFile[] = "<mirel.alphabet>";

}  // namespace

void add_traceback(const char* funcname) noexcept
{
    // Making the code object and frame may itself fail (no memory); the
    // exception being reported matters more, so it is put back in any case.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(kEntryFile, funcname, 0)));
    Ref globals = Ref::newref(state.module_dict);
    if (!globals) {
        globals = Ref::steal(PyDict_New());
    }
    if (code && globals) {
        Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
            globals.get(), nullptr)));
        if (frame) {
            PyErr_SetRaisedException(Py_NewRef(exc.get()));
            if (PyTraceBack_Here(
                    reinterpret_cast<PyFrameObject*>(frame.get())) == 0) {
                return;
            }
        }
    }
    PyErr_Clear();
    PyErr_SetRaisedException(exc.release());
}

}  // namespace mirel
