// Sweeper32 and Sweeper64: the sweeper (veltor/sweeper.hpp)
// of each precision as a Python class, and Convergence, the stopping rule of
// runs to a tolerance (veltor/solver.hpp). Construction, sweeps and runs to a
// tolerance run without the GIL and can be interrupted; the state is read as
// new arrays. One sweeper's calls are exclusive: a call made while another
// thread's runs raises RuntimeError.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "solve.hpp"
#include "veltor/errors.hpp"
#include "veltor/solver.hpp"
#include "veltor/sweeper.hpp"

namespace {

// Copies the array's first shape(0) elements, read from data(), into an owned vector; for example,
// a labels array of length 3 gives a vector of 3 that is later moved into the Sweeper.
template <class T>
std::vector<T> copied(const Array1<T>& a) {
    return std::vector<T>(a.data(), a.data() + a.shape(0));
}

// Instantiated for float and double by bind_sweeper, so the one body yields Sweeper32 and
// Sweeper64; every array argument must already have the element type T, as noconvert forbids
// conversion.
template <class T>
void bind_sweeper_class(nb::module_& m, const char* name) {
    using Sweeper = veltor::Sweeper<T>;
    nb::class_<Sweeper> cls(m, name,
                            "Rows, per-class priors and a state moved one damped sweep at a time.");
    def_solve(cls);
    // nanobind hands self as uninitialised storage, so each constructor builds the Sweeper in
    // place with placement new; X and the priors go in as maps over the caller's arrays, while
    // labels, classes and weights go in as owned vectors.
    cls.def(
            "__init__",
            [](Sweeper* self, Array2<T> X, Array1<std::int64_t> labels,
               std::optional<Array1<T>> weights, Array1<std::int64_t> non_ref,
               Array2<T> prior_mean, Array3<T> prior_prec, Array2<T> beta_mean,
               Array3<T> beta_cov, double alpha, bool newton, std::int64_t min_piece_rows) {
                // the small arrays are copied while the GIL is held
                std::vector<std::int64_t> label_copy = copied(labels);
                std::vector<std::int64_t> class_copy = copied(non_ref);
                // None for weights becomes an empty vector, which the Sweeper receives in place of
                // a per-row weight list.
                std::vector<T> weight_copy = weights ? copied(*weights) : std::vector<T>();
                // The lambda captures the copies by reference and moves them into the Sweeper, so
                // they must all exist before this call; alpha, a Python float, is narrowed to T
                // here.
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
                // The carried prior is held as shared and const, so the Python object and any
                // sweeper built from it keep it alive together and none of them can change it.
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
                // Checked before the lock is taken; count 0 passes, takes the lock and runs no
                // sweep.
                veltor::require(count >= 0, "count must be >= 0");
                // The guard lives until the lambda returns, so the whole loop, not just one sweep,
                // excludes other callers of this sweeper.
                const auto lock = self.exclusive();
                interruptibly([&] {
                    // Sweeps run strictly one after another; each one starts from the state the
                    // previous one left.
                    for (std::int64_t k = 0; k < count; ++k) self.sweep();
                });
            },
            nb::arg("count") = 1,
            "Runs `count` sweeps; on an error or an interruption the state is that of the "
            "last sweep completed.")
        .def(
            "set_state",
            [](Sweeper& self, Array2<T> beta_mean, Array3<T> beta_cov) {
                // Holding the lock keeps a concurrent sweep from seeing half of the new mean and
                // half of the old covariance.
                const auto lock = self.exclusive();
                self.set_state(as_matrix(beta_mean), as_stacked_matrix(beta_cov));
            },
            nb::arg("beta_mean").noconvert(), nb::arg("beta_cov").noconvert())
        .def("state",
             [](Sweeper& self) {
                 const auto lock = self.exclusive();
                 // Both matrices are taken under the lock, so the mean and the covariance belong
                 // to the same sweep.
                 veltor::Matrix<T> mean = self.beta_mean();
                 veltor::Matrix<T> cov = self.beta_cov();
                 // The sizes are read before the moves below, because the order in which
                 // make_tuple's arguments are evaluated is unspecified and mean may already be
                 // moved-from when a later argument reads it.
                 const size_t rows = static_cast<size_t>(mean.rows());
                 const size_t d = static_cast<size_t>(mean.cols());
                 // The covariances come stacked as (m d_aug, d_aug) and are reshaped to (m, d_aug,
                 // d_aug); for example, m = 2 and d_aug = 3 turn a 6 by 3 matrix into a 2 by 3 by
                 // 3 array.
                 return nb::make_tuple(matrix_to_numpy(std::move(mean)),
                                       to_numpy(std::move(cov), {rows, d, d}));
             },
             "(beta_mean (m, d_aug), beta_cov (m, d_aug, d_aug)), new arrays.")
        .def_prop_ro("sweeps", [](Sweeper& self) { return self.sweeps(); });
}

nb::tuple verdict_tuple(const veltor::SweepVerdict& v) {
    // The tuple order matches the after_sweep docstrings: change, distance, sweeps_left,
    // converged, extrapolate.
    return nb::make_tuple(v.change, v.distance, v.sweeps_left, v.converged, v.extrapolate);
}

}  // namespace

void bind_sweeper(nb::module_& m) {
    bind_sweeper_class<float>(m, "Sweeper32");
    bind_sweeper_class<double>(m, "Sweeper64");
    using veltor::Convergence;
    using veltor::Spread;
    nb::class_<Convergence>(m, "Convergence",
                            "The stopping rule of sweeps run to a tolerance, step by step.")
        .def(
            "__init__",
            [](Convergence* self, bool accelerated, double tol, double min_rate, bool variances) {
                // The Python bool selects the Spread, so a rule is fixed at construction to states
                // of covariances or of variances, and the two after_sweep overloads test it.
                new (self) Convergence(accelerated, tol, min_rate,
                                       variances ? Spread::variances : Spread::covariances);
            },
            nb::arg("accelerated"), nb::arg("tol"), nb::arg("min_rate"),
            nb::arg("variances") = false,
            "variances: the states hold variances (m, d_aug), each to stay positive, in place "
            "of covariances (m, d_aug, d_aug).")
        .def(
            "after_sweep",
            [](Convergence& self, Array2<double> mean_before, Array3<double> cov_before,
               Array2<double> mean_after, Array3<double> cov_after) {
                // With noconvert, a 3-D cov_before selects this overload over the 2-D one; the
                // check then refuses a rule built for variances, so a state is never read in the
                // other layout.
                veltor::require(self.spread() == Spread::covariances,
                                "this rule's states hold variances (m, d_aug), not covariances");
                // Each state is passed as a braced pair of mean and spread maps over the caller's
                // float64 arrays.
                return verdict_tuple(
                    self.after_sweep({as_matrix(mean_before), as_stacked_matrix(cov_before)},
                                     {as_matrix(mean_after), as_stacked_matrix(cov_after)}));
            },
            nb::arg("mean_before").noconvert(), nb::arg("cov_before").noconvert(),
            nb::arg("mean_after").noconvert(), nb::arg("cov_after").noconvert(),
            "(change, distance, sweeps_left, converged, extrapolate) after a sweep from the "
            "state (means (m, d_aug), covariances (m, d_aug, d_aug)) before to the state after "
            "(float64).")
        .def(
            "after_sweep",
            [](Convergence& self, Array2<double> mean_before, Array2<double> var_before,
               Array2<double> mean_after, Array2<double> var_after) {
                // The 2-D overload, reached when var_before is two-dimensional; it refuses a rule
                // built for covariances.
                veltor::require(self.spread() == Spread::variances,
                                "this rule's states hold covariances (m, d_aug, d_aug)");
                return verdict_tuple(
                    self.after_sweep({as_matrix(mean_before), as_matrix(var_before)},
                                     {as_matrix(mean_after), as_matrix(var_after)}));
            },
            nb::arg("mean_before").noconvert(), nb::arg("var_before").noconvert(),
            nb::arg("mean_after").noconvert(), nb::arg("var_after").noconvert(),
            "The same for states of means and variances (m, d_aug) each.")
        .def("extrapolated",
             [](const Convergence& self) {
                 // Both matrices are taken before the layout is tested; under variances, covs is
                 // already (m, d_aug) and is returned as it stands.
                 veltor::Matrix<double> means = self.extrapolated_means();
                 veltor::Matrix<double> covs = self.extrapolated_covs();
                 if (self.spread() == Spread::variances)
                     return nb::make_tuple(matrix_to_numpy(std::move(means)),
                                           matrix_to_numpy(std::move(covs)));
                 // As in state, the sizes are read before the moves so that the reshape to (m,
                 // d_aug, d_aug) does not depend on the order in which arguments are evaluated.
                 const size_t m = static_cast<size_t>(means.rows());
                 const size_t d = static_cast<size_t>(means.cols());
                 return nb::make_tuple(matrix_to_numpy(std::move(means)),
                                       to_numpy(std::move(covs), {m, d, d}));
             },
             "(means, covariances or variances) of the last verdict that asked for an "
             "extrapolation.")
        .def_prop_ro("distance", &Convergence::distance);
}
