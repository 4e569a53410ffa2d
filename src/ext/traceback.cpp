// Traceback entries for failures inside the module.
#include "traceback.hpp"

#include <frameobject.h>

#include "module.hpp"
#include "ref.hpp"

namespace mirel {

namespace {

/// The source path relative to the project root: the compiler sees it
/// relative to the build directory.
const char* project_path(const char* file) noexcept
{
    while (file[0] == '.' && file[1] == '.' && file[2] == '/') {
        file += 3;
    }
    return file;
}

}  // namespace

void add_traceback(const char* funcname, std::source_location where) noexcept
{
    // Making the code object and frame may itself fail (no memory); the
    // exception being reported matters more, so it is put back in any case.
    Ref exc = Ref::steal(PyErr_GetRaisedException());
    if (!exc) {
        return;
    }
    Ref code = Ref::steal(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(project_path(where.file_name()), funcname,
                        static_cast<int>(where.line()))));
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
