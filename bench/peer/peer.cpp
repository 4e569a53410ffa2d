// The same symbol table as mirel.alphabet.Alphabet, written the way a
// developer would write it with nanobind: the class holds a dict, a list and
// a 32-bit count, and each method does one dictionary operation and at most
// one append.  It is a benchmark peer, so it keeps the same results
// (indexes, -1 for strangers, None out of range, the same text form, the same
// state tuple for pickling) but none of the module's edge-case behaviour.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <cstdint>

namespace nb = nanobind;

namespace {

struct Alphabet {
    std::int32_t length = 0;
    nb::dict indexes;
    nb::list symbols;

    int add_symbol(nb::handle symbol) {
        nb::object candidate = nb::int_(length);
        PyObject *stored = nullptr;
        if (PyDict_SetDefaultRef(indexes.ptr(), symbol.ptr(), candidate.ptr(), &stored) < 0)
            throw nb::python_error();
        nb::object value = nb::steal(stored);
        int index = nb::cast<int>(value);
        if (index == length) {
            symbols.append(symbol);
            ++length;
        }
        return index;
    }

    nb::object get_index(nb::handle symbol) const {
        PyObject *value = PyDict_GetItemWithError(indexes.ptr(), symbol.ptr());
        if (value != nullptr)
            return nb::borrow(value);
        if (PyErr_Occurred())
            throw nb::python_error();
        return nb::int_(-1);
    }

    nb::object get_symbol(std::int32_t index) const {
        if (index < 0 || index >= length)
            return nb::none();
        return symbols[static_cast<size_t>(index)];
    }

    nb::tuple getstate() const { return nb::make_tuple(length, indexes, symbols); }

    nb::object repr() const {
        return nb::str("{{length: {}, indexes: {}, symbols: {}}}").format(length, indexes, symbols);
    }

    bool equals(const Alphabet &other) const {
        return length == other.length && indexes.equal(other.indexes) && symbols.equal(other.symbols);
    }
};

} // namespace

NB_MODULE(nb_alphabet, m) {
    nb::class_<Alphabet>(m, "Alphabet")
        .def(nb::init<>())
        .def_rw("length", &Alphabet::length)
        .def_rw("indexes", &Alphabet::indexes)
        .def_rw("symbols", &Alphabet::symbols)
        .def("add_symbol", &Alphabet::add_symbol, nb::arg("symbol"))
        .def("get_index", &Alphabet::get_index, nb::arg("symbol"))
        .def("get_symbol", &Alphabet::get_symbol, nb::arg("index"))
        .def("__getstate__", &Alphabet::getstate)
        .def("__setstate__",
             [](Alphabet &self, const nb::tuple &state) {
                 new (&self) Alphabet();
                 self.length = nb::cast<std::int32_t>(state[0]);
                 self.indexes = nb::cast<nb::dict>(state[1]);
                 self.symbols = nb::cast<nb::list>(state[2]);
             })
        .def("__eq__", &Alphabet::equals)
        .def("__repr__", &Alphabet::repr);
}
