// Reference types: an owning reference and a borrowed view.
//
// Rules of use:
// - `Ref` owns exactly one strong reference (or none).  It is move-only, so
//   ownership never doubles by accident; `Ref::steal()` adopts a reference
//   that a C-API call returned, `Ref::newref()` takes a new one
//   (`Ref::newref_nonnull()` where the object is sure to be there).
// - `Borrowed` never touches the reference count.  It is valid only while
//   some owner keeps the object alive.
// - Neither converts implicitly to `PyObject*`: a raw pointer has to be asked
//   for with `get()` (or handed over with `release()`), which keeps them out
//   of `Py_DECREF` and friends by mistake.
// - `reset()` stores the new value first and releases the old one after, so
//   a destructor run by that release never sees a dangling field.  The raw
//   owning fields of object layouts change in the same order, through
//   `replace_field()`, or `exchange_field()` where several are stored before
//   any old value goes.
#ifndef MIREL_REF_HPP
#define MIREL_REF_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

namespace mirel {

class Borrowed {
public:
    constexpr Borrowed() noexcept = default;
    constexpr explicit Borrowed(PyObject* p) noexcept : p_(p) {}

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

private:
    PyObject* p_ = nullptr;
};

class Ref {
public:
    constexpr Ref() noexcept = default;
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    Ref(Ref&& other) noexcept : p_(other.release()) {}
    Ref& operator=(Ref&& other) noexcept
    {
        reset(other.release());
        return *this;
    }
    /// Nulls the field before the release, as Py_CLEAR does: a destructor
    /// run by the release never sees the reference it is dropping.
    ~Ref() { Py_XDECREF(std::exchange(p_, nullptr)); }

    /// Adopts a reference the caller owns (may be null, as after a failure).
    [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
    /// Takes a new reference to `p` (may be null).
    [[nodiscard]] static Ref newref(PyObject* p) noexcept
    {
        return Ref(Py_XNewRef(p));
    }
    /// Takes a new reference to `p`, which is an object, never null: the
    /// compiler then drops the null tests of the take and of the release,
    /// which the per-call paths of the methods count.
    [[nodiscard]] static Ref newref_nonnull(PyObject* p) noexcept
    {
        return Ref(Py_NewRef(p));
    }

    PyObject* get() const noexcept { return p_; }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    /// Hands the reference over to the caller.
    [[nodiscard]] PyObject* release() noexcept
    {
        return std::exchange(p_, nullptr);
    }

    /// Replaces the held reference by `p` (stolen), new value first.
    void reset(PyObject* p = nullptr) noexcept
    {
        PyObject* old = std::exchange(p_, p);
        Py_XDECREF(old);
    }

private:
    constexpr explicit Ref(PyObject* p) noexcept : p_(p) {}
    PyObject* p_ = nullptr;
};

/// Stores `value` in a raw owning field and hands back the value it
/// replaced, for a caller that stores several fields before releasing any
/// old value.  The fields of Python objects must stay plain pointers in
/// their C layout; these two are the only ways they change hands.
[[nodiscard]] inline Ref exchange_field(PyObject*& field, Ref value) noexcept
{
    return Ref::steal(std::exchange(field, value.release()));
}

/// Stores `value` in a raw owning field, then releases the value it
/// replaced; an empty `value` leaves the field null, as Py_CLEAR does.
inline void replace_field(PyObject*& field, Ref value) noexcept
{
    Ref old = exchange_field(field, std::move(value));
    old.reset();
}

}  // namespace mirel

#endif  // MIREL_REF_HPP
