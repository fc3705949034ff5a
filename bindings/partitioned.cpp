// Bindings of the partitioned sweeps (veltor/partitioned.hpp): a partition's
// rows in the passes' layout, its kept logits and its statistics of a class
// step, run where the partition's rows are, and the state the rounds move on
// the caller's side; one class of each per precision (PartitionLogits32 /
// PartitionLogits64, PartitionedSweeps32 / PartitionedSweeps64).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "veltor/partitioned.hpp"

namespace {

// A core object with a lock: two threads may not use one at once (the core
// runs without the GIL), so a second caller is refused.
template <class Value>
class Locked {
public:
    // Python's PartitionLogits32() and PartitionLogits64() use this: an empty set of kept logits
    // that partition_statistics brings up to the means.
    Locked() = default;
    // Wraps a core object built by fit or update; the value is moved in, so the wrapper owns it.
    explicit Locked(Value&& value) : value_(std::move(value)) {}

    // Runs `use` on the value with the lock held and returns whatever it returns; every access
    // from Python to a wrapped object goes through here.
    template <class Use>
    auto use(Use&& use) -> decltype(use(std::declval<Value&>())) {
        // try_to_lock never waits, so a second thread gets RuntimeError at once instead of
        // queueing behind a call that may run long without the GIL; the lock is released when use
        // returns or throws.
        std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
        if (!lock.owns_lock()) throw std::runtime_error("in use by another thread");
        return use(value_);
    }

private:
    Value value_;
    std::mutex busy_;
};

// Packs the four prior parameters in the order w_loc, w_scale, b_loc, b_scale; all are doubles, so
// two swapped arguments would not be caught by the compiler.
veltor::PriorScales scales(double w_loc, double w_scale, double b_loc, double b_scale) {
    return {w_loc, w_scale, b_loc, b_scale};
}

// A class list, copied so that no other thread can change it meanwhile.
std::vector<std::int64_t> class_list(const Array1<std::int64_t>& non_ref) {
    return {non_ref.data(), non_ref.data() + non_ref.shape(0)};
}

// Called once per precision: the module functions share names across both calls and are told apart
// by the dtype of their noconvert arrays, while the two classes take distinct names from the
// arguments.
template <class T>
void bind_level(nb::module_& m, const char* sweeps_name, const char* logits_name) {
    m.def(
        "blocked_rows",
        [](Array2<T> X) {
            veltor::Vector<T> values =
                interruptibly([&] { return veltor::blocked_rows<T>(as_matrix(X)); });
            return vector_to_numpy(std::move(values));
        },
        nb::arg("X").noconvert(),
        "The rows of [X | 1] in the layout the passes read, as one flat array; ValueError "
        "when X holds a NaN or an infinity.");

    using Logits = Locked<veltor::PartitionLogits<T>>;
    // Only a default constructor is bound, so Python can create the object and pass it to
    // partition_statistics, but cannot read or set its logits.
    nb::class_<Logits>(m, logits_name,
                       "A partition's logits for the class rows' means, kept between rounds.")
        .def(nb::init<>());

    m.def(
        "partition_statistics",
        [](Array1<T> blocked, std::int64_t n, Array1<std::int64_t> labels, Logits& logits,
           Array2<T> beta_mean, std::int64_t i, std::int64_t target, Array2<T> S,
           std::optional<Array1<T>> weights, bool exact_offsets) {
            // weights None becomes a null pointer with a count of 0; otherwise the array's length
            // travels with its pointer.
            const T* row_weights = weights ? weights->data() : nullptr;
            const Index n_weights = weights ? static_cast<Index>(weights->shape(0)) : 0;
            // The kept logits are locked for the whole computation, before the GIL is released
            // inside; two threads passing the same logits object at once make one of them raise
            // RuntimeError.
            veltor::ClassSums<T> sums = logits.use([&](veltor::PartitionLogits<T>& kept) {
                return interruptibly([&] {
                    return veltor::partition_statistics<T>(
                        blocked.data(), static_cast<Index>(blocked.shape(0)), n, labels.data(),
                        static_cast<Index>(labels.shape(0)), kept, as_matrix(beta_mean), i,
                        target, as_matrix(S), row_weights, n_weights, exact_offsets);
                });
            });
            // The pair reaches Python as the tuple (gram, rhs).
            return std::make_pair(matrix_to_numpy(std::move(sums.gram)),
                                  vector_to_numpy(std::move(sums.rhs)));
        },
        nb::arg("blocked").noconvert(), nb::arg("n"), nb::arg("labels").noconvert(),
        nb::arg("logits"), nb::arg("beta_mean").noconvert(), nb::arg("i"), nb::arg("target"),
        nb::arg("S").noconvert(), nb::arg("weights").noconvert() = nb::none(),
        nb::arg("exact_offsets") = false,
        "(gram, rhs): class row i's Polya-Gamma statistics over a partition's n rows (from "
        "blocked_rows; zero-based labels, target the class index of row i) given every class "
        "row's mean and the class's covariance S; gram holds the lower triangle. The logits "
        "kept in `logits` are brought up to the means first. weights (n,) scale each row's "
        "terms; exact_offsets takes the other classes' own log-sum-exp where a class is all "
        "but certain (the sweeper's offsets).");

    // A free function, not a Sweeps method: it steps one class under its own prior from the summed
    // statistics, and keeps no state between calls.
    m.def(
        "class_step_with_prior",
        [](Array1<T> prior_mean, Array2<T> prior_prec, Array2<T> gram, Array1<T> rhs,
           Array1<T> mean, Array2<T> S, double learning_rate) {
            // copies, so that no other thread can change them meanwhile
            const veltor::ClassSums<T> sums{veltor::Matrix<T>(as_matrix(gram)),
                                            veltor::Vector<T>(as_vector(rhs))};
            // Every input is copied under the GIL before the step runs without it, so a thread
            // rewriting these arrays meanwhile cannot reach the step.
            const veltor::Matrix<T> prior_m = as_vector(prior_mean);
            const veltor::Matrix<T> prior_p = as_matrix(prior_prec);
            const veltor::Matrix<T> current = as_vector(mean), cov = as_matrix(S);
            veltor::Gaussian<T> next = interruptibly([&] {
                return veltor::class_step_with_prior<T>(as_matrix(prior_m), as_matrix(prior_p),
                                                        sums, as_matrix(current), as_matrix(cov),
                                                        learning_rate);
            });
            // Returned as (mean, S): the mean as a vector, the covariance as a matrix.
            return std::make_pair(vector_to_numpy(std::move(next.mean)),
                                  matrix_to_numpy(std::move(next.cov)));
        },
        nb::arg("prior_mean").noconvert(), nb::arg("prior_prec").noconvert(),
        nb::arg("gram").noconvert(), nb::arg("rhs").noconvert(), nb::arg("mean").noconvert(),
        nb::arg("S").noconvert(), nb::arg("learning_rate"),
        "(mean, S): a class step with the class's own prior from statistics summed over every "
        "partition (gram: lower triangle read), damped towards (mean, S) by learning_rate.");

    using Sweeps = Locked<veltor::PartitionedSweeps<T>>;
    // No __init__ is bound, so sweeps come only from fit or update; take_ownership hands each new
    // object to Python, which deletes it together with the Python object.
    nb::class_<Sweeps>(m, sweeps_name,
                       "A fit's or an update's posterior, moved one class step at a time by "
                       "statistics summed over partitions.")
        .def_static(
            "fit",
            [](std::int64_t d_aug, Array1<std::int64_t> non_ref, double w_loc, double w_scale,
               double b_loc, double b_scale, double learning_rate) {
                // The class list is copied before the core builds the sweeps from it.
                const std::vector<std::int64_t> classes = class_list(non_ref);
                return new Sweeps(veltor::PartitionedSweeps<T>::fit(
                    d_aug, classes.data(), static_cast<Index>(classes.size()),
                    scales(w_loc, w_scale, b_loc, b_scale), learning_rate));
            },
            nb::arg("d_aug"), nb::arg("non_ref_classes").noconvert(), nb::arg("w_loc"),
            nb::arg("w_scale"), nb::arg("b_loc"), nb::arg("b_scale"), nb::arg("learning_rate"),
            nb::rv_policy::take_ownership, "A batch fit's sweeps, every class at the prior.")
        .def_static(
            "update",
            [](Array2<T> beta_mean, Array3<T> beta_cov_chol, Array1<std::int64_t> non_ref,
               double w_loc, double w_scale, double b_loc, double b_scale,
               double learning_rate) {
                const std::vector<std::int64_t> classes = class_list(non_ref);
                // An update starts from a stored mean and stacked covariance factors instead of
                // the prior.
                return new Sweeps(veltor::PartitionedSweeps<T>::update(
                    as_matrix(beta_mean), as_stacked_matrix(beta_cov_chol), classes.data(),
                    static_cast<Index>(classes.size()), scales(w_loc, w_scale, b_loc, b_scale),
                    learning_rate));
            },
            nb::arg("beta_mean").noconvert(), nb::arg("beta_cov_chol").noconvert(),
            nb::arg("non_ref_classes").noconvert(), nb::arg("w_loc"), nb::arg("w_scale"),
            nb::arg("b_loc"), nb::arg("b_scale"), nb::arg("learning_rate"),
            nb::rv_policy::take_ownership,
            "An online update's sweeps from a stored posterior, grown to the class list.")
        .def(
            "means",
            [](Sweeps& self) {
                // s.means() is copied into a new matrix before it goes to NumPy, so later steps
                // cannot change the array Python holds.
                return self.use([](veltor::PartitionedSweeps<T>& s) {
                    return matrix_to_numpy(veltor::Matrix<T>(s.means()));
                });
            },
            "A copy of the current means, (m, d_aug).")
        .def(
            "covariance",
            [](Sweeps& self, std::int64_t i) {
                return self.use([&](veltor::PartitionedSweeps<T>& s) {
                    // S_i is computed under the sweeps' lock, so another thread's call on the same
                    // sweeps raises instead of moving the means meanwhile.
                    veltor::Matrix<T> S = interruptibly([&] { return s.covariance(i); });
                    return matrix_to_numpy(std::move(S));
                });
            },
            nb::arg("i"), "S_i, under which class row i's statistics are computed.")
        .def(
            "step",
            [](Sweeps& self, std::int64_t i, std::int64_t sweep, Array2<T> gram, Array1<T> rhs) {
                // copies, so that no other thread can change them meanwhile
                veltor::ClassSums<T> sums{veltor::Matrix<T>(as_matrix(gram)),
                                          veltor::Vector<T>(as_vector(rhs))};
                // The sums are copied before the lock is taken; step returns nothing, so this
                // lambda returns None to Python.
                self.use([&](veltor::PartitionedSweeps<T>& s) {
                    interruptibly([&] { s.step(i, sweep, sums); });
                });
            },
            nb::arg("i"), nb::arg("sweep"), nb::arg("gram").noconvert(),
            nb::arg("rhs").noconvert(),
            "Class row i's damped step from the statistics summed over every partition.")
        .def(
            "result",
            [](Sweeps& self) {
                // result runs under the lock; the posterior is moved out and split into
                // (beta_mean, beta_cov_chol) arrays after the lock is released.
                veltor::FactoredPosterior<T> posterior =
                    self.use([](veltor::PartitionedSweeps<T>& s) {
                        return interruptibly([&] { return s.result(); });
                    });
                return posterior_to_numpy(std::move(posterior));
            },
            "(beta_mean, beta_cov_chol): a fit's covariances factorised, an update's factors.");
}

}  // namespace

void bind_partitioned(nb::module_& m) {
    // The float classes take the 32 names and the double classes the 64 names; the functions in
    // bind_level take the same names in both calls.
    bind_level<float>(m, "PartitionedSweeps32", "PartitionLogits32");
    bind_level<double>(m, "PartitionedSweeps64", "PartitionLogits64");
}
