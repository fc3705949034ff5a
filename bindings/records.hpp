// A model's record read in a binding: the predictions that take a small
// record as a fit stores it (a dict of NumPy arrays and integers) read its
// entries here, in the call that computes, instead of in Python first.
//
// Every reader returns false, reading no further, when an entry is missing
// or not stored the plain way (an array of exactly the kind asked for, taken
// without a conversion; an integer, or what Python takes as an index such as
// NumPy's 0-d int64 array, in the int64 range). The caller then returns None
// and its Python caller takes the general path, which reads the record
// through its own checks and names what is wrong.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <stdexcept>

#include "common.hpp"
#include "veltor/random.hpp"

namespace {

// An entry of the record (a dict, whose entries are read under the GIL).
inline bool read_entry(nb::handle record, const char* key, nb::handle& out) {
    out = nb::handle(PyDict_GetItemString(record.ptr(), key));  // borrowed
    return out.ptr() != nullptr;
}
template <class Array>
bool read_entry(nb::handle record, const char* key, Array& out) {
    nb::handle value;
    return read_entry(record, key, value) && nb::try_cast(value, out, false);
}
inline bool read_entry(nb::handle record, const char* key, std::int64_t& out) {
    nb::handle value;
    if (!read_entry(record, key, value)) return false;
    nb::object index = nb::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    if (index) out = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (!index || overflow || PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// The classes of a record and a prediction's key: from `seed`, or from the
// record's rng_seed when `seed` is None.
struct RecordClasses {
    std::int64_t n_classes = 0;
    std::int64_t ref_class = 0;
    Array1<std::int64_t> non_ref;
    veltor::Key key{};
};

inline bool read_classes(nb::handle record, nb::handle seed, RecordClasses& out) {
    if (!PyDict_CheckExact(record.ptr()) || !read_entry(record, "n_classes", out.n_classes) ||
        !read_entry(record, "ref_class", out.ref_class) ||
        !read_entry(record, "non_ref_classes", out.non_ref))
        return false;
    if (!seed.is_none()) {
        out.key = seed_key(seed);
        return true;
    }
    std::int64_t stored = 0;
    if (!read_entry(record, "rng_seed", stored)) return false;
    out.key = seed_key(nb::int_(stored));
    return true;
}

// Whether check() returns without refusing what it checks.
template <class Check>
bool passes(Check&& check) {
    try {
        check();
        return true;
    } catch (const std::invalid_argument&) {
        return false;
    } catch (const std::out_of_range&) {
        return false;
    }
}

}  // namespace
