// Traceback entries for failures inside the extension modules.
#include "traceback.hpp"

#include <frameobject.h>

#include <cstring>

#include "ref.hpp"

namespace mirel {

namespace {

// The code objects of the entries, made once a name and kept for the life
// of the process.  Making one interns its names; a name that nothing else
// holds leaves the runtime's table of interned strings when its code object
// dies, so an entry made afresh for every failure would insert into that
// table again and again.  CPython 3.13.0 to 3.13.5 miscount a dictionary
// when such an insertion fails to grow it (under memory exhaustion, where
// failures are reported), and the table's next growth then writes past it:
// the process crashes later, far from the cause.  Kept code objects keep
// their names interned, so each name is inserted once.  A table that is
// full only makes the entry as before.
struct KeptCode {
    char file[32];
    char funcname[64];
    PyObject* code;  ///< owned, never released
};

constexpr int kKeptCodes = 32;
KeptCode kept_codes[kKeptCodes];
int kept_count = 0;

bool names(const KeptCode& kept, const char* file,
           const char* funcname) noexcept
{
    return std::strcmp(kept.file, file) == 0 &&
           std::strcmp(kept.funcname, funcname) == 0;
}

/// The code object of the entry `funcname` in `file`: new.
Ref entry_code(const char* file, const char* funcname) noexcept
{
    for (int i = 0; i < kept_count; ++i) {
        if (names(kept_codes[i], file, funcname)) {
            return Ref::newref(kept_codes[i].code);
        }
    }
    Ref code = Ref::steal(
        reinterpret_cast<PyObject*>(PyCode_NewEmpty(file, funcname, 0)));
    if (code && kept_count < kKeptCodes &&
        std::strlen(file) < sizeof kept_codes[0].file &&
        std::strlen(funcname) < sizeof kept_codes[0].funcname) {
        KeptCode& kept = kept_codes[kept_count++];
        std::strcpy(kept.file, file);
        std::strcpy(kept.funcname, funcname);
        kept.code = Py_NewRef(code.get());
    }
    return code;
}

}  // namespace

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
    Ref code = entry_code(file, funcname);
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
