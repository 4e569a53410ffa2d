// Reading an Arrow array's validity bitmap and fixed-width integers.
#include "arrow_layout.hpp"

namespace mirel::bulk::arrow {

// Checks an Arrow array against its own description and prepares its integers for reading in
// place. Ints::take runs check_head before it touches the buffers, then keeps pointers into the
// array, so an Ints is valid only while that array is held. Layout failures return through
// malformed, which sets the exception; int_type just returns false and leaves the error to its
// caller.
bool malformed(const char* what) noexcept
{
    PyErr_Format(PyExc_ValueError, "malformed Arrow array: %s", what);
    return false;
}

bool int_type(const char* format, IntType& out) noexcept
{
    // Tested in this order so that an empty format is not read past its end; "tdD" fails at its
    // second character.
    if (format == nullptr || format[0] == '\0' || format[1] != '\0') {
        return false;
    }
    switch (format[0]) {
        case 'c':
            out = {1, true};
            return true;
        case 'C':
            out = {1, false};
            return true;
        case 's':
            out = {2, true};
            return true;
        case 'S':
            out = {2, false};
            return true;
        case 'i':
            out = {4, true};
            return true;
        case 'I':
            out = {4, false};
            return true;
        case 'l':
            out = {8, true};
            return true;
        case 'L':
            out = {8, false};
            return true;
        default:
            return false;
    }
}

bool check_head(const ArrowArray& a, int64_t n_buffers, bool at_least) noexcept
{
    // The last test keeps offset + i from overflowing for every item; the length is known not to
    // be negative by then.
    if (a.length < 0 || a.offset < 0 || a.offset > INT64_MAX - a.length) {
        return malformed("a negative length or offset");
    }
    if (at_least ? a.n_buffers < n_buffers : a.n_buffers != n_buffers) {
        return malformed("the wrong count of buffers for its type");
    }
    if (a.buffers == nullptr) {
        return malformed("no buffers");
    }
    if (a.null_count != 0 && a.buffers[0] == nullptr && a.length > 0) {
        // A count of -1 (unknown) with no bitmap means no nulls.
        if (a.null_count > 0) {
            return malformed("nulls without a validity bitmap");
        }
    }
    return true;
}

bool Ints::take(const ArrowArray& a, IntType t) noexcept
{
    if (!check_head(a, 2)) {
        return false;
    }
    type = t;
    data = static_cast<const char*>(a.buffers[1]);
    validity = validity_of(a);
    offset = a.offset;
    length = a.length;
    // An empty array may leave out its values buffer.
    if (data == nullptr && length > 0) {
        return malformed("no values buffer");
    }
    return true;
}

}  // namespace mirel::bulk::arrow
