// Taking a column over from an Arrow producer through the PyCapsule
// interface: `__arrow_c_stream__` (preferred) or `__arrow_c_array__`; an
// object with only pyarrow's `__arrow_array__` (a pandas Arrow-backed
// array) is asked for that array, and the array for its capsules.
//
// Each struct is moved out of its capsule (the capsule's own copy is then
// marked released, so that its destructor releases nothing) into an owner
// here, which releases it exactly once, on every path.  A chunk handed out
// by the stream is released before the next one is asked for, or when the
// call ends; the buffers of a released chunk are never read again.
#ifndef MIREL_BULK_ARROW_IMPORT_HPP
#define MIREL_BULK_ARROW_IMPORT_HPP

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>

#include "arrow_abi.hpp"

namespace mirel::bulk::arrow {

/// Interns the names the import looks for; 0, or -1 with an exception.
int init_arrow_import() noexcept;

/// Whether `obj`'s class exports Arrow data (`__arrow_c_stream__` or
/// `__arrow_c_array__`, or pyarrow's `__arrow_array__`, whose array then
/// exports them); 1 or 0, or -1 with an exception set.  Lists and tuples
/// are never asked.
int exports_arrow(PyObject* obj) noexcept;

/// An imported schema, released when the owner goes.
class OwnedSchema {
public:
    OwnedSchema() noexcept = default;
    OwnedSchema(const OwnedSchema&) = delete;
    OwnedSchema& operator=(const OwnedSchema&) = delete;
    OwnedSchema(OwnedSchema&&) = delete;
    OwnedSchema& operator=(OwnedSchema&&) = delete;
    ~OwnedSchema() { reset(); }
    void reset() noexcept;
    ArrowSchema* get() noexcept { return &s_; }
    const ArrowSchema& operator*() const noexcept { return s_; }

private:
    ArrowSchema s_{};
};

/// An imported array (a chunk), released when the owner goes or is reset.
class OwnedArray {
public:
    OwnedArray() noexcept = default;
    OwnedArray(const OwnedArray&) = delete;
    OwnedArray& operator=(const OwnedArray&) = delete;
    OwnedArray(OwnedArray&&) = delete;
    OwnedArray& operator=(OwnedArray&&) = delete;
    ~OwnedArray() { reset(); }
    void reset() noexcept;
    bool live() const noexcept { return a_.release != nullptr; }
    ArrowArray* get() noexcept { return &a_; }
    const ArrowArray& operator*() const noexcept { return a_; }

private:
    ArrowArray a_{};
};

/// The column of one producer: its schema, then its chunks in order.
class Column {
public:
    Column() noexcept = default;
    Column(const Column&) = delete;
    Column& operator=(const Column&) = delete;
    Column(Column&&) = delete;
    Column& operator=(Column&&) = delete;
    ~Column();

    /// Asks `obj` for its data (Python code runs there) and reads the
    /// schema; false with an exception set.
    bool open(PyObject* obj) noexcept;

    const ArrowSchema& schema() const noexcept { return *schema_; }

    /// Releases `out`, then takes the next chunk into it: 1, or 0 at the
    /// end, or -1 with an exception set.
    int next(OwnedArray& out) noexcept;

private:
    bool open_stream(PyObject* capsule) noexcept;
    bool open_array(PyObject* pair) noexcept;

    OwnedSchema schema_;
    ArrowArrayStream stream_{};  ///< released by the destructor
    OwnedArray single_;          ///< `__arrow_c_array__`'s one chunk
    bool is_stream_ = false;
};

/// The format's text and what it is, for a refusal: "'l' (int64)".
/// A new str, or null with an exception set.
PyObject* describe_format(const char* format) noexcept;

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_ARROW_IMPORT_HPP
