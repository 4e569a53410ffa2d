// The integer conversion of any object to a 32-bit signed index, with the
// runtime's own messages: the one conversion of the `index` argument, of
// stored indexes, of `length` and of the bulk functions' values.
#ifndef MIREL_COMMON_CONVERT_HPP
#define MIREL_COMMON_CONVERT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

namespace mirel {

/// Reads `x`, an `int` or subclass, when it is compact (at most one 30-bit
/// digit, so it always fits); false, with nothing raised, when it is not.
/// The runtime's own inline accessors: they read the tag and the digit in
/// place, and follow the runtime wherever its integers change shape.
inline bool read_compact(PyObject* x, int32_t& out) noexcept
{
    const auto* v = reinterpret_cast<PyLongObject*>(x);
    if (!PyUnstable_Long_IsCompact(v)) [[unlikely]] {
        return false;
    }
    out = static_cast<int32_t>(PyUnstable_Long_CompactValue(v));
    return true;
}

[[gnu::cold]] bool to_int32_slow(PyObject* x, int32_t& out) noexcept;

/// Converts `x` to a 32-bit signed integer.  An `int` (or subclass) is read
/// directly, without calling any of its methods; anything else goes through
/// its `__int__`.  Never wraps: out-of-range values raise OverflowError.
/// False with an exception set; -1 is a value like any other.
inline bool to_int32(PyObject* x, int32_t& out) noexcept
{
    if (PyLong_Check(x) && read_compact(x, out)) [[likely]] {
        return true;
    }
    return to_int32_slow(x, out);
}

/// The same conversion for argument `arg` of function `func`, whose
/// refusals say which: a value with no integer slot is "func() argument
/// 'arg' must be an integer, not <type>", one outside the 32-bit range an
/// OverflowError naming both.  What the value's own __int__ raises stands.
[[gnu::cold]] bool arg_to_int32(const char* func, const char* arg, PyObject* x,
                                int32_t& out) noexcept;

}  // namespace mirel

#endif  // MIREL_COMMON_CONVERT_HPP
