// Taking a column over from an Arrow producer.
#include "arrow_import.hpp"

#include <cstring>

#include "../common/ref.hpp"

namespace mirel::bulk::arrow {

namespace {

PyObject* stream_name = nullptr;   // "__arrow_c_stream__", interned
PyObject* array_name = nullptr;    // "__arrow_c_array__", interned
PyObject* pyarrow_name = nullptr;  // "__arrow_array__", interned

/// Fails with the producer's error `code` and, where it gives one, its text.
[[gnu::cold]] bool stream_failed(ArrowArrayStream& stream, int code,
                                 const char* what) noexcept
{
    const char* text = stream.get_last_error != nullptr
                           ? stream.get_last_error(&stream)
                           : nullptr;
    PyErr_Format(PyExc_OSError, "the Arrow stream failed to give %s (%d): %s",
                 what, code, text != nullptr ? text : "no message");
    return false;
}

/// The struct `T` in `capsule` (named `name`), moved out into `out`: the
/// capsule's copy is marked released, so that its destructor leaves it.
template <class T>
bool move_out(PyObject* capsule, const char* name, const char* method,
              T& out) noexcept
{
    if (!PyCapsule_IsValid(capsule, name)) {
        PyErr_Format(PyExc_TypeError,
                     "%s() must give a PyCapsule named '%s', not %.200s",
                     method, name, Py_TYPE(capsule)->tp_name);
        return false;
    }
    auto* in = static_cast<T*>(PyCapsule_GetPointer(capsule, name));
    if (in == nullptr) {
        return false;
    }
    if (in->release == nullptr) {
        PyErr_Format(PyExc_ValueError, "%s() gave a released '%s'", method,
                     name);
        return false;
    }
    out = *in;
    in->release = nullptr;
    return true;
}

struct FormatName {
    const char* format;
    const char* name;
};

constexpr FormatName kFormatNames[] = {
    {"n", "null"},         {"b", "bool"},        {"c", "int8"},
    {"C", "uint8"},        {"s", "int16"},       {"S", "uint16"},
    {"i", "int32"},        {"I", "uint32"},      {"l", "int64"},
    {"L", "uint64"},       {"e", "float16"},     {"f", "float32"},
    {"g", "float64"},      {"z", "binary"},      {"Z", "large_binary"},
    {"vz", "binary_view"}, {"u", "string"},      {"U", "large_string"},
    {"vu", "string_view"}, {"tdD", "date32"},    {"tdm", "date64"},
    {"+l", "list"},        {"+L", "large_list"}, {"+s", "struct"},
    {"+m", "map"},         {"+vl", "list_view"}, {"+r", "run_end_encoded"},
};

}  // namespace

int init_arrow_import() noexcept
{
    if (stream_name == nullptr) {
        stream_name = PyUnicode_InternFromString("__arrow_c_stream__");
    }
    if (array_name == nullptr) {
        array_name = PyUnicode_InternFromString("__arrow_c_array__");
    }
    if (pyarrow_name == nullptr) {
        pyarrow_name = PyUnicode_InternFromString("__arrow_array__");
    }
    return stream_name != nullptr && array_name != nullptr &&
                   pyarrow_name != nullptr
               ? 0
               : -1;
}

int exports_arrow(PyObject* obj) noexcept
{
    if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        return 0;
    }
    // The class says, as for any special method: an instance attribute of
    // that name is no export.
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    for (PyObject* name : {stream_name, array_name, pyarrow_name}) {
        PyObject* found = nullptr;
        const int rc = PyObject_GetOptionalAttr(type, name, &found);
        Py_XDECREF(found);
        if (rc != 0) {
            return rc;
        }
    }
    return 0;
}

/// Calls the producer's `release` of `s`, once.  A producer written in
/// Python runs code there, which needs no exception pending: the call's own
/// error (released on the way out) is kept aside meanwhile.
template <class S>
void release_once(S& s) noexcept
{
    if (s.release == nullptr) {
        return;
    }
    PyObject* pending = PyErr_GetRaisedException();
    s.release(&s);
    // The producer marks it released itself; a careless one is not asked
    // twice.
    s.release = nullptr;
    PyErr_SetRaisedException(pending);
}

void OwnedSchema::reset() noexcept
{
    release_once(s_);
}

void OwnedArray::reset() noexcept
{
    release_once(a_);
}

Column::~Column()
{
    single_.reset();
    release_once(stream_);
}

namespace {

/// Which of the names `obj`'s class defines first, in the order asked;
/// null (no exception) for none, or with an exception set.
PyObject* export_of(PyObject* obj, int& rc) noexcept
{
    auto* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
    for (PyObject* name : {stream_name, array_name, pyarrow_name}) {
        PyObject* found = nullptr;
        rc = PyObject_GetOptionalAttr(type, name, &found);
        Py_XDECREF(found);
        if (rc != 0) {
            return rc > 0 ? name : nullptr;
        }
    }
    return nullptr;
}

}  // namespace

bool Column::open(PyObject* obj) noexcept
{
    int rc = 0;
    PyObject* name = export_of(obj, rc);
    if (name == nullptr) {
        if (rc == 0) {
            PyErr_Format(PyExc_TypeError, "%.200s exports no Arrow data",
                         Py_TYPE(obj)->tp_name);
        }
        return false;
    }
    Ref exported = Ref::steal(PyObject_CallMethodNoArgs(obj, name));
    if (!exported) {
        return false;
    }
    if (name == pyarrow_name) {
        // pyarrow's own protocol (pandas' Arrow-backed arrays): the array
        // it gives exports the capsules, and nothing else is asked of it.
        int inner = 0;
        PyObject* then = export_of(exported.get(), inner);
        if (then == nullptr || then == pyarrow_name) {
            if (inner >= 0) {
                PyErr_Format(PyExc_TypeError,
                             "__arrow_array__() gave %.200s, which exports "
                             "no Arrow PyCapsule",
                             Py_TYPE(exported.get())->tp_name);
            }
            return false;
        }
        return open(exported.get());
    }
    return name == stream_name ? open_stream(exported.get())
                               : open_array(exported.get());
}

bool Column::open_stream(PyObject* capsule) noexcept
{
    if (!move_out(capsule, kStreamCapsule, "__arrow_c_stream__", stream_)) {
        return false;
    }
    is_stream_ = true;
    const int code = stream_.get_schema(&stream_, schema_.get());
    if (code != 0) {
        schema_.get()->release = nullptr;  // not ours: nothing was given
        return stream_failed(stream_, code, "its schema");
    }
    if (schema_.get()->release == nullptr) {
        PyErr_SetString(PyExc_ValueError,
                        "the Arrow stream gave a released schema");
        return false;
    }
    return true;
}

bool Column::open_array(PyObject* pair) noexcept
{
    if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
        PyErr_Format(PyExc_TypeError,
                     "__arrow_c_array__() must give a tuple of two "
                     "PyCapsules, not %.200s",
                     Py_TYPE(pair)->tp_name);
        return false;
    }
    return move_out(PyTuple_GET_ITEM(pair, 0), kSchemaCapsule,
                    "__arrow_c_array__", *schema_.get()) &&
           move_out(PyTuple_GET_ITEM(pair, 1), kArrayCapsule,
                    "__arrow_c_array__", *single_.get());
}

int Column::next(OwnedArray& out) noexcept
{
    out.reset();
    if (!is_stream_) {
        if (!single_.live()) {
            return 0;
        }
        *out.get() = *single_.get();
        single_.get()->release = nullptr;  // moved
        return 1;
    }
    const int code = stream_.get_next(&stream_, out.get());
    if (code != 0) {
        // A failed call gives nothing to release; whatever it left is not
        // a struct to trust.
        out.get()->release = nullptr;
        stream_failed(stream_, code, "its next chunk");
        return -1;
    }
    return out.live() ? 1 : 0;
}

PyObject* describe_format(const char* format) noexcept
{
    for (const FormatName& f : kFormatNames) {
        if (std::strcmp(f.format, format) == 0) {
            return PyUnicode_FromFormat("'%s' (%s)", format, f.name);
        }
    }
    return PyUnicode_FromFormat("'%.100s'", format);
}

}  // namespace mirel::bulk::arrow
