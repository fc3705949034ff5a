// What the bindings of predictions share: random keys as NumPy arrays of
// two uint32 words, and a record's class layout, copied and checked.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

#include "common.hpp"
#include "veltor/errors.hpp"
#include "veltor/logits.hpp"
#include "veltor/random.hpp"

namespace {

// Keys travel through Python as uint32 arrays of two words.
using Words32 = nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

veltor::Key as_key(const Words32& key) {
    veltor::require(key.shape(0) == 2, [&] {
        return "a key is an array of 2 uint32 words, got shape " +
               veltor::shape_text(static_cast<Index>(key.shape(0)));
    });
    return veltor::Key{{key(0), key(1)}};
}

// A record's class list, copied and checked (logits.hpp).
veltor::ClassLayout class_layout(const Array1<std::int64_t>& non_ref, std::int64_t ref_class,
                                 std::int64_t n_classes, bool every_class = true) {
    return veltor::ClassLayout(non_ref.data(), static_cast<Index>(non_ref.shape(0)), ref_class,
                               n_classes, every_class);
}

}  // namespace
