// Traceback entries for failures inside the extension modules.
#include "traceback.hpp"

#include <frameobject.h>

#include "ref.hpp"

namespace mirel {

// Entries name the failing function but claim no source line: the failure
// is reported far from the line that detected it, and a claimed line that is
// not the failing one misleads more than none.
void add_traceback_entry(const char* file, const char* funcname,
                         PyObject* globals) noexcept
{
    // Making the code object and frame may itself fail (no memory); the
    // exception being reported matters more, so it is put back in any case.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, funcname, 0)));
    Ref frame_globals = Ref::newref(globals);
    if (!frame_globals) {
        frame_globals = Ref::steal(PyDict_New());
    }
    if (code && frame_globals) {
        Ref frame = Ref::steal(reinterpret_cast<PyObject*>(PyFrame_New(
            PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(code.get()),
            frame_globals.get(), nullptr)));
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
