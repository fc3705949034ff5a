// Sweeper32 and Sweeper64: the sweeper (veltor/sweeper.hpp)
// of each precision as a Python class. Construction and sweeps run without
// the GIL and can be interrupted; the state is read as new arrays. One
// sweeper's calls are exclusive: a call made while another thread's runs
// raises RuntimeError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "veltor/errors.hpp"
#include "veltor/sweeper.hpp"

namespace {

template <class T>
std::vector<T> copied(const Array1<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.shape(0));
}

template <class T>
void bind_sweeper_class(nb::module_& m, const char* name) {
    using Sweeper = veltor::Sweeper<T>;
    nb::class_<Sweeper>(m, name,
                        "Rows, per-class priors and a state moved one damped sweep at a time.")
        .def(
            "__init__",
            [](Sweeper* self, Array2<T> X, Array1<std::int64_t> labels,
               std::optional<Array1<T>> weights, Array1<std::int64_t> non_ref,
               Array2<T> prior_mean, Array3<T> prior_prec, Array2<T> beta_mean,
               Array3<T> beta_cov, double alpha, bool newton, std::int64_t min_piece_rows) {
                // the small arrays are copied while the GIL is held
                std::vector<std::int64_t> label_copy = copied(labels);
                std::vector<std::int64_t> class_copy = copied(non_ref);
                std::vector<T> weight_copy = weights ? copied(*weights) : std::vector<T>();
                interruptibly([&] {
                    new (self) Sweeper(as_matrix(X), std::move(label_copy), std::move(weight_copy),
                                       std::move(class_copy), as_matrix(prior_mean),
                                       as_stacked_matrix(prior_prec), as_matrix(beta_mean),
                                       as_stacked_matrix(beta_cov), static_cast<T>(alpha), newton,
                                       static_cast<Index>(min_piece_rows));
                });
            },
            nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
            nb::arg("weights").noconvert().none(), nb::arg("non_ref_classes").noconvert(),
            nb::arg("prior_mean").noconvert(), nb::arg("prior_prec").noconvert(),
            nb::arg("beta_mean").noconvert(), nb::arg("beta_cov").noconvert(), nb::arg("alpha"),
            nb::arg("newton"), nb::arg("min_piece_rows") = 1024)
        .def(
            "__init__",
            [](Sweeper* self, Array2<T> X, Array1<std::int64_t> labels,
               std::optional<Array1<T>> weights, Array1<std::int64_t> non_ref,
               std::shared_ptr<veltor::CarriedPrior<T>> carried, Array2<T> beta_mean,
               Array3<T> beta_cov, double alpha, bool newton, std::int64_t min_piece_rows) {
                std::vector<std::int64_t> label_copy = copied(labels);
                std::vector<std::int64_t> class_copy = copied(non_ref);
                std::vector<T> weight_copy = weights ? copied(*weights) : std::vector<T>();
                std::shared_ptr<const veltor::CarriedPrior<T>> prior = std::move(carried);
                interruptibly([&] {
                    new (self) Sweeper(as_matrix(X), std::move(label_copy), std::move(weight_copy),
                                       std::move(class_copy), std::move(prior),
                                       as_matrix(beta_mean), as_stacked_matrix(beta_cov),
                                       static_cast<T>(alpha), newton,
                                       static_cast<Index>(min_piece_rows));
                });
            },
            nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
            nb::arg("weights").noconvert().none(), nb::arg("non_ref_classes").noconvert(),
            nb::arg("carried"), nb::arg("beta_mean").noconvert(), nb::arg("beta_cov").noconvert(),
            nb::arg("alpha"), nb::arg("newton"), nb::arg("min_piece_rows") = 1024,
            "A sweeper of a stream's fold-in: the carried prior in place of per-class priors.")
        .def(
            "sweep",
            [](Sweeper& self, std::int64_t count) {
                veltor::require(count >= 0, "count must be >= 0");
                const auto lock = self.exclusive();
                interruptibly([&] {
                    for (std::int64_t k = 0; k < count; ++k) self.sweep();
                });
            },
            nb::arg("count") = 1,
            "Runs `count` sweeps; on an error or an interruption the state is that of the "
            "last sweep completed.")
        .def(
            "set_state",
            [](Sweeper& self, Array2<T> beta_mean, Array3<T> beta_cov) {
                const auto lock = self.exclusive();
                self.set_state(as_matrix(beta_mean), as_stacked_matrix(beta_cov));
            },
            nb::arg("beta_mean").noconvert(), nb::arg("beta_cov").noconvert())
        .def("state",
             [](Sweeper& self) {
                 const auto lock = self.exclusive();
                 veltor::Matrix<T> mean = self.beta_mean();
                 veltor::Matrix<T> cov = self.beta_cov();
                 const size_t rows = static_cast<size_t>(mean.rows());
                 const size_t d = static_cast<size_t>(mean.cols());
                 return nb::make_tuple(matrix_to_numpy(std::move(mean)),
                                       to_numpy(std::move(cov), {rows, d, d}));
             },
             "(beta_mean (m, d_aug), beta_cov (m, d_aug, d_aug)), new arrays.")
        .def_prop_ro("sweeps", [](Sweeper& self) { return self.sweeps(); });
}

}  // namespace

void bind_sweeper(nb::module_& m) {
    bind_sweeper_class<float>(m, "Sweeper32");
    bind_sweeper_class<double>(m, "Sweeper64");
}
