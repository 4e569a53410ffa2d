// The Arrow C data interface: the three structs through which any Arrow
// producer hands over a column, and the format strings mirel reads.
//
// The structs are a stable ABI that every consumer declares for itself, so
// that reading a column needs no Arrow library.  A struct whose `release`
// is null has been released (or moved out); a consumer that takes one over
// calls `release` exactly once and never reads its buffers afterwards.
#ifndef MIREL_BULK_ARROW_ABI_HPP
#define MIREL_BULK_ARROW_ABI_HPP

#include <cstdint>

extern "C" {

struct ArrowSchema {
    const char* format;
    const char* name;
    const char* metadata;
    int64_t flags;
    int64_t n_children;
    ArrowSchema** children;
    ArrowSchema* dictionary;
    void (*release)(ArrowSchema*);
    void* private_data;
};

struct ArrowArray {
    int64_t length;
    int64_t null_count;
    int64_t offset;
    int64_t n_buffers;
    int64_t n_children;
    const void** buffers;
    ArrowArray** children;
    ArrowArray* dictionary;
    void (*release)(ArrowArray*);
    void* private_data;
};

struct ArrowArrayStream {
    /// 0, or an errno-compatible code.
    int (*get_schema)(ArrowArrayStream*, ArrowSchema* out);
    /// 0, or an errno-compatible code; the end is an `out` released.
    int (*get_next)(ArrowArrayStream*, ArrowArray* out);
    /// The last error's text, valid until the next call; may be null.
    const char* (*get_last_error)(ArrowArrayStream*);
    void (*release)(ArrowArrayStream*);
    void* private_data;
};

}  // extern "C"

namespace mirel::bulk::arrow {

/// The capsule names of the PyCapsule interface.
inline constexpr const char* kSchemaCapsule = "arrow_schema";
inline constexpr const char* kArrayCapsule = "arrow_array";
inline constexpr const char* kStreamCapsule = "arrow_array_stream";

/// A view value's size: its length, then 12 bytes inline, or a 4-byte
/// prefix, the data buffer's number and the offset in it.
inline constexpr int64_t kViewSize = 16;
inline constexpr int32_t kViewInline = 12;

}  // namespace mirel::bulk::arrow

#endif  // MIREL_BULK_ARROW_ABI_HPP
