// How both modules write the static definitions they hand the runtime: type
// objects, method-table entries and module definitions.
#ifndef MIREL_COMMON_DEFINITIONS_HPP
#define MIREL_COMMON_DEFINITIONS_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

// A static type object is written with designated initialisers between
// MIREL_STATIC_TYPES_BEGIN and MIREL_STATIC_TYPES_END, its first entry
// MIREL_TYPE_HEAD(name).  Every slot not named is zero, as intended, which
// -Wmissing-field-initializers would report slot by slot; and the runtime's
// head macro brings its own trailing comma, which the formatter cannot
// follow.
#define MIREL_STATIC_TYPES_BEGIN   \
    _Pragma("GCC diagnostic push") \
        _Pragma("GCC diagnostic ignored \"-Wmissing-field-initializers\"")
#define MIREL_STATIC_TYPES_END _Pragma("GCC diagnostic pop")
#define MIREL_TYPE_HEAD(name) \
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0).tp_name = (name)

namespace mirel {

/// A METH_FASTCALL | METH_KEYWORDS entry as the method table's generic
/// type; the cast through void(*)() tells the compiler the change of type
/// is meant.
inline PyCFunction as_cfunction(PyCFunctionFastWithKeywords entry) noexcept
{
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

/// The definition of a module whose state is process-wide: no per-module
/// state, so nothing for the runtime to traverse, clear or free.
constexpr PyModuleDef module_definition(const char* name, const char* doc,
                                        PyMethodDef* functions,
                                        PyModuleDef_Slot* slots) noexcept
{
    return {
        .m_base = PyModuleDef_HEAD_INIT,
        .m_name = name,
        .m_doc = doc,
        .m_size = 0,
        .m_methods = functions,
        .m_slots = slots,
        .m_traverse = nullptr,
        .m_clear = nullptr,
        .m_free = nullptr,
    };
}

}  // namespace mirel

#endif  // MIREL_COMMON_DEFINITIONS_HPP
