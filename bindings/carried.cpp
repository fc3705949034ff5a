// A stream's carried state (veltor/carried.hpp): per-class moments, the
// curvature pass, the past rows' terms of an added class, and the carried
// prior of a fold-in (CarriedPrior32 / CarriedPrior64), which the sweeper
// takes in place of per-class priors and the Dask sweeper steps with.
// Arrays are copied before the GIL is released, so no other thread can
// change them meanwhile.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/tuple.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "veltor/carried.hpp"
#include "veltor/errors.hpp"
#include "veltor/partitioned.hpp"

namespace {

using veltor::Matrix;
using veltor::Vector;

// (m, d_aug, d_aug) stacks as the core's (m d_aug, d_aug) matrices, copied.
template <class T>
Matrix<T> stacked(const Array3<T>& a) {
    // The map that as_stacked_matrix returns is turned into an owning Matrix by the return type,
    // so the copy outlives the NumPy array; for example, a (3, 4, 4) stack becomes a 12 x 4
    // matrix.
    return as_stacked_matrix(a);
}

// The reverse of stacked: a (slices d, d) matrix is handed to NumPy as (slices, d, d) without a
// copy; for example, 12 x 4 with d = 4 gives (3, 4, 4).
template <class T>
NumpyArray<T> stack_to_numpy(Matrix<T>&& m, size_t d) {
    // A d of 0 divides by 1 instead, so an empty matrix gives 0 slices rather than dividing by
    // zero.
    const size_t slices = static_cast<size_t>(m.rows()) / (d ? d : 1);
    return to_numpy(std::move(m), {slices, d, d});
}

// A matrix of m x m blocks, joint ((m d_aug)^2) or its diagonal blocks
// ((m, d_aug, d_aug)), as NumPy holds it.
nb::object blocks_to_numpy(Matrix<double>&& m, bool joint, size_t d_aug) {
    // Joint blocks keep their square shape (m d_aug, m d_aug); nb::cast gives both branches the
    // one return type nb::object.
    if (joint) return nb::cast(matrix_to_numpy(std::move(m)));
    // Diagonal blocks held as (m d_aug, d_aug) are reshaped to (m, d_aug, d_aug); for example, m =
    // 2 and d_aug = 3 turns 6 x 3 into (2, 3, 3).
    return nb::cast(stack_to_numpy(std::move(m), d_aug));
}

// Moments from NumPy: counts (K,), sums (K, d), squares (K, d, d), copied.
veltor::ClassMoments moments_of(const Array1<double>& count, const Array2<double>& sum,
                                const Array3<double>& square) {
    // K is read from the counts; the sums' and squares' leading sizes must equal it, and each
    // square must be d x d for the sums' d; for example, K = 3 and d = 2 needs (3,), (3, 2) and
    // (3, 2, 2).
    const Index K = static_cast<Index>(count.shape(0));
    veltor::require(static_cast<Index>(sum.shape(0)) == K &&
                        static_cast<Index>(square.shape(0)) == K &&
                        square.shape(1) == sum.shape(1) && square.shape(2) == sum.shape(1),
                    [&] {
                        return "the moments of " + std::to_string(K) +
                               " classes must have shapes (K,), (K, d) and (K, d, d)";
                    });
    // The squares are kept stacked as (K d, d), as everywhere else in the core.
    return {as_vector(count), as_matrix(sum), as_stacked_matrix(square)};
}

// PastRows is built on the heap because CarriedPrior's constructor takes it as a unique_ptr;
// past_terms uses the same builder. The lengths of class_row and added are not compared here.
std::unique_ptr<veltor::PastRows> past_of(const Array1<double>& count, const Array2<double>& sum,
                                          const Array3<double>& square,
                                          const Array1<std::int64_t>& class_row,
                                          const Array1<bool>& added) {
    // The moments are checked by moments_of; class_row and added are copied element by element
    // below.
    auto past = std::make_unique<veltor::PastRows>();
    past->moments = moments_of(count, sum, square);
    past->class_row.assign(class_row.data(), class_row.data() + class_row.shape(0));
    past->added.assign(added.data(), added.data() + added.shape(0));
    return past;
}

// The carried moments `seen` (K classes of d) with a batch's of the same
// shapes added.
void add_moments(veltor::ClassMoments& seen, const veltor::ClassMoments& batch) {
    // Only the feature counts are compared; the class counts line up because fold_in_batch
    // computes the batch's moments with n_classes taken from seen.count.size().
    veltor::require(batch.sum.cols() == seen.sum.cols(), [&] {
        return "the carried moments are of " + std::to_string(seen.sum.cols()) +
               " features, the batch's rows of " + std::to_string(batch.sum.cols());
    });
    // Moments add up: counts, weighted sums and weighted squares of two sets of rows are the sums
    // of each set's, so after this seen holds every row folded in so far.
    seen.count += batch.count;
    seen.sum += batch.sum;
    seen.square += batch.square;
}

using PrecisionArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;

// The carried precision, joint ((m d_aug)^2) or its diagonal blocks ((m,
// d_aug, d_aug)), as the core's matrix ((m d_aug, m d_aug) or (m d_aug,
// d_aug)), copied.
Matrix<double> carried_precision(const PrecisionArray& precision) {
    // The number of dimensions alone picks the layout: 2 means the whole joint matrix, 3 means the
    // stack of diagonal blocks.
    veltor::require(precision.ndim() == 2 || precision.ndim() == 3,
                    "the carried precision must be 2-d (joint) or 3-d (blocks)");
    // The joint case is copied with its own shape, (m d_aug, m d_aug).
    if (precision.ndim() == 2)
        return veltor::ConstMatrixMap<double>(precision.data(),
                                              static_cast<Index>(precision.shape(0)),
                                              static_cast<Index>(precision.shape(1)));
    // The block case flattens (m, d_aug, d_aug) to (m d_aug, d_aug); checked_product forms the row
    // count m d_aug.
    return veltor::ConstMatrixMap<double>(
        precision.data(),
        veltor::checked_product(static_cast<Index>(precision.shape(0)),
                                static_cast<Index>(precision.shape(1))),
        static_cast<Index>(precision.shape(2)));
}

// It is instantiated for float and for double under the same Python names, so each name gets two
// overloads; with noconvert on the arrays, the dtype of X picks the overload and never converts.
template <class T>
void bind_carried_of(nb::module_& m) {
    // The moments come back as float64 whether X is float32 or float64.
    m.def(
        "class_moments",
        [](Array2<T> X, Array1<std::int64_t> labels, std::optional<Array1<T>> weights,
           std::int64_t n_classes) {
            // The moments are computed with the GIL released; Ctrl-C raises KeyboardInterrupt here
            // instead of returning.
            veltor::ClassMoments moments = interruptibly([&] {
                return veltor::class_moments<T>(
                    as_matrix(X), labels.data(), static_cast<Index>(labels.shape(0)),
                    weights ? weights->data() : nullptr,
                    weights ? static_cast<Index>(weights->shape(0)) : 0, n_classes);
            });
            // d, the column count of X, sizes each class's d x d slice of squares.
            const size_t d = static_cast<size_t>(X.shape(1));
            return nb::make_tuple(vector_to_numpy(std::move(moments.count)),
                                  matrix_to_numpy(std::move(moments.sum)),
                                  stack_to_numpy(std::move(moments.square), d));
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
        nb::arg("weights").noconvert().none(), nb::arg("n_classes"),
        "(counts (K,), sums (K, d), squares (K, d, d)) float64: each class's weighted count, "
        "sum of w x and sum of w x x^T.");
    m.def(
        "curvature",
        [](Array2<T> X, std::optional<Array1<T>> weights, Array2<T> beta_mean,
           Array3<T> beta_cov, bool joint) {
            // Only the weights' length is checked against X here; the shapes of beta_mean and
            // beta_cov are left to the core.
            const Index n = static_cast<Index>(X.shape(0));
            veltor::require(!weights || static_cast<Index>(weights->shape(0)) == n, [&] {
                return "sample_weight has " + std::to_string(weights->shape(0)) +
                       " entries for " + std::to_string(n) + " rows";
            });
            const veltor::CurvatureInputs<T> inputs{as_matrix(X),
                                                    weights ? weights->data() : nullptr,
                                                    as_matrix(beta_mean),
                                                    as_stacked_matrix(beta_cov)};
            // joint picks whether the core returns J and H whole or as diagonal blocks; the
            // Polya-Gamma precisions G are always blocks.
            veltor::Curvature c = interruptibly([&] { return veltor::curvature<T>(inputs, joint); });
            // d_aug comes from beta_mean's columns; every block output is reshaped with it.
            const size_t d_aug = static_cast<size_t>(beta_mean.shape(1));
            return nb::make_tuple(blocks_to_numpy(std::move(c.jacobian), joint, d_aug),
                                  blocks_to_numpy(std::move(c.hessian), joint, d_aug),
                                  stack_to_numpy(std::move(c.pg_precision), d_aug));
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert().none(),
        nb::arg("beta_mean").noconvert(), nb::arg("beta_cov").noconvert(), nb::arg("joint"),
        "(J, H, G) float64, likelihood parts: the Jacobian of the variational equations "
        "(negated), the Laplace Hessian and the Polya-Gamma precisions of the rows at the "
        "means and covariances; J and H whole ((m d_aug)^2) or, with joint False, their "
        "diagonal blocks (m, d_aug, d_aug); G (m, d_aug, d_aug).");

    m.def(
        "hessian_roots",
        [](Array2<T> X, std::optional<Array1<T>> weights, Array2<T> beta_mean) {
            const Index n = static_cast<Index>(X.shape(0));
            veltor::require(!weights || static_cast<Index>(weights->shape(0)) == n, [&] {
                return "sample_weight has " + std::to_string(weights->shape(0)) +
                       " entries for " + std::to_string(n) + " rows";
            });
            // The factor V is what inverse_after_low_rank takes as roots, so H^{-1} can be updated
            // from V without forming V V^T.
            Matrix<double> V = interruptibly([&] {
                return veltor::hessian_roots<T>(as_matrix(X), weights ? weights->data() : nullptr,
                                                as_matrix(beta_mean));
            });
            return matrix_to_numpy(std::move(V));
        },
        nb::arg("X").noconvert(), nb::arg("weights").noconvert().none(),
        nb::arg("beta_mean").noconvert(),
        "V ((m d_aug), rows m) float64 with V V^T the rows' Laplace Hessian at the means "
        "(likelihood part; rows of weight 0 left out).");

    m.def(
        "fold_in_batch",
        [](Array2<T> X, Array1<std::int64_t> labels, std::optional<Array1<T>> weights,
           Array1<std::int64_t> classes, PrecisionArray precision, Array2<double> balance,
           Array3<double> pg_precision, PrecisionArray hessian,
           std::optional<Array2<double>> inverse, std::optional<Array2<double>> precision_inverse,
           bool keep_precision_inverse, double tol, std::int64_t max_iter, Array1<double> counts,
           Array2<double> sums, Array3<double> squares) {
            // The labels and weights must have one entry per row of X; classes may be of any
            // length, which is passed on as the batch's class-row count.
            const Index n = static_cast<Index>(X.shape(0));
            veltor::require(static_cast<Index>(labels.shape(0)) == n, [&] {
                return "the batch has " + std::to_string(labels.shape(0)) + " labels for " +
                       std::to_string(n) + " rows";
            });
            veltor::require(!weights || static_cast<Index>(weights->shape(0)) == n, [&] {
                return "sample_weight has " + std::to_string(weights->shape(0)) +
                       " entries for " + std::to_string(n) + " rows";
            });
            // copied: no other thread can change them meanwhile
            const Matrix<T> x = as_matrix(X);
            // The labels, class rows, weights and X are copied first, so the computation without
            // the GIL reads only memory this call owns.
            const std::vector<std::int64_t> y(labels.data(), labels.data() + n);
            const std::vector<std::int64_t> rows_of(classes.data(),
                                                    classes.data() + classes.shape(0));
            // Without weights, w stays empty and a null pointer is passed below, so the batch
            // counts as unweighted.
            const std::vector<T> w = weights ? std::vector<T>(weights->data(), weights->data() + n)
                                             : std::vector<T>();
            // Pi and H are each copied in the layout they arrived in; later only precision's
            // dimension decides how both are handed back.
            Matrix<double> pi = carried_precision(precision), H = carried_precision(hessian);
            // An empty matrix stands for an absent H^{-1} or Pi^{-1}; on the way out, a non-empty
            // result is what decides between an array and None.
            Matrix<double> G = inverse ? Matrix<double>(as_matrix(*inverse)) : Matrix<double>();
            Matrix<double> P = precision_inverse ? Matrix<double>(as_matrix(*precision_inverse))
                                                 : Matrix<double>();
            Matrix<double> a = as_stacked_matrix(pg_precision);
            const Matrix<double> h = as_matrix(balance);
            // seen starts as a copy of the carried moments and receives the batch's moments in
            // place below.
            veltor::ClassMoments seen = moments_of(counts, sums, squares);
            // The batch views x, the copy, not X; its weight pointer is null exactly when no
            // weights were given.
            const veltor::BatchRows<T> batch{as_matrix(x), y.data(), rows_of.data(),
                                             static_cast<Index>(rows_of.size()),
                                             weights ? w.data() : nullptr};
            // Both the moment update and the fold run with the GIL released, in that order, inside
            // one interruptible call; an interrupt therefore raises before any result is returned.
            veltor::FoldedBatch out = interruptibly([&] {
                // Passing seen.count.size() as n_classes gives the batch's moments the carried K,
                // so labels must be class indices below K.
                add_moments(seen, veltor::class_moments<T>(batch.X, y.data(), n, batch.weights,
                                                           weights ? n : 0, seen.count.size()));
                // Pi, A, H, H^{-1} and Pi^{-1} are moved into the core; they are empty here
                // afterwards, and the results come back in out.
                return veltor::fold_in_batch<T>(batch, std::move(pi), h, std::move(a),
                                                std::move(H), std::move(G), std::move(P),
                                                keep_precision_inverse, tol, max_iter);
                });
            const size_t d_aug = static_cast<size_t>(balance.shape(1));
            // One flag from precision's dimension lays out both the returned Pi and the returned
            // H, so hessian is expected in the same layout as precision.
            const bool joint = precision.ndim() == 2;
            // The means and covariances go back in the input dtype T, while Pi, H, A and the
            // inverses stay float64.
            Matrix<T> means = out.means.template cast<T>();
            Matrix<T> covs = out.covs.template cast<T>();
            // A non-empty inverse means the core carried H^{-1} through the batch; otherwise both
            // it and the Laplace factors come back as None.
            const bool followed = out.inverse.size() > 0;
            // The factors are cast on every call but returned only when followed is true.
            Matrix<T> factors = out.laplace_factors.template cast<T>();
            // The tuple's order is the one the docstring lists; the squares are reshaped with
            // x.cols(), the raw feature count d, because the moments are over X without the added
            // coordinate.
            return nb::make_tuple(matrix_to_numpy(std::move(means)),
                                  stack_to_numpy(std::move(covs), d_aug), out.steps,
                                  out.converged, out.change,
                                  blocks_to_numpy(std::move(out.precision), joint, d_aug),
                                  blocks_to_numpy(std::move(out.hessian), joint, d_aug),
                                  stack_to_numpy(std::move(out.pg_precision), d_aug),
                                  followed ? nb::cast(matrix_to_numpy(std::move(out.inverse)))
                                           : nb::none(),
                                  followed ? nb::cast(stack_to_numpy(std::move(factors), d_aug))
                                           : nb::none(),
                                  out.precision_inverse.size() > 0
                                      ? nb::cast(matrix_to_numpy(std::move(out.precision_inverse)))
                                      : nb::none(),
                                  vector_to_numpy(std::move(seen.count)),
                                  matrix_to_numpy(std::move(seen.sum)),
                                  stack_to_numpy(std::move(seen.square),
                                                 static_cast<size_t>(x.cols())));
        },
        nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
        nb::arg("weights").noconvert().none(), nb::arg("classes").noconvert(),
        nb::arg("precision").noconvert(), nb::arg("balance").noconvert(),
        nb::arg("pg_precision").noconvert(), nb::arg("hessian").noconvert(),
        nb::arg("inverse").noconvert().none(), nb::arg("precision_inverse").noconvert().none(),
        nb::arg("keep_precision_inverse"), nb::arg("tol"), nb::arg("max_iter"),
        nb::arg("counts").noconvert(), nb::arg("sums").noconvert(),
        nb::arg("squares").noconvert(),
        "(means (m, d_aug), covariances (m, d_aug, d_aug), steps, converged, change, Pi, H, "
        "A, H^{-1}, Laplace factors, Pi^{-1}, counts, sums, squares): a batch of rows without "
        "new class rows folded into the carried prior (Pi, its balance h, the Polya-Gamma precisions A) by Newton "
        "steps in the batch's logits, until a step changes the means by less than tol relative to "
        "the largest; Pi, H (as given, joint or blocks) and A after the batch, float64; "
        "with H^{-1} given (joint), H^{-1} after the batch by Woodbury's identity and the "
        "Laplace covariance factors (m, d_aug, d_aug) of its diagonal blocks, or None and "
        "None when rounding has caught up with the updates; with Pi joint and Pi^{-1} given "
        "or kept, Pi^{-1} after the batch, by Woodbury's identity from Pi^{-1} (computed "
        "whole first when not given), or None when it cannot be followed or is not kept; "
        "the carried moments (counts (K,), sums (K, d), squares (K, d, d), float64) with the "
        "batch's added (labels are class indices of the K classes).");

    using Prior = veltor::CarriedPrior<T>;
    // sizeof(T) names the class: 4 bytes gives CarriedPrior32, and otherwise CarriedPrior64.
    nb::class_<Prior>(m, sizeof(T) == 4 ? "CarriedPrior32" : "CarriedPrior64",
                      "The prior of a stream's fold-in: the carried precision Pi, the balance "
                      "Pi M, the Polya-Gamma precisions A and the rows seen before the added "
                      "class rows.")
        .def(
            "__init__",
            [](Prior* self, PrecisionArray precision,
               Array2<double> balance, Array3<double> pg_precision,
               std::optional<nb::tuple> past) {
                // Pi, the balance and A are copied into owning matrices, which are then moved into
                // the prior.
                Matrix<double> pi = carried_precision(precision);
                Matrix<double> h = as_matrix(balance);
                Matrix<double> a = as_stacked_matrix(pg_precision);
                // rows stays null when past is None, which gives a prior with no rows seen before
                // the added class rows.
                std::unique_ptr<const veltor::PastRows> rows;
                if (past) {
                    // past must be a tuple of exactly five items in this order; each item is cast
                    // to its array type, and an item of the wrong dtype or dimension fails the
                    // cast.
                    veltor::require(past->size() == 5,
                                    "the past rows are (counts, sums, squares, class_row, added)");
                    rows = past_of(nb::cast<Array1<double>>((*past)[0]),
                                   nb::cast<Array2<double>>((*past)[1]),
                                   nb::cast<Array3<double>>((*past)[2]),
                                   nb::cast<Array1<std::int64_t>>((*past)[3]),
                                   nb::cast<Array1<bool>>((*past)[4]));
                }
                // nanobind hands __init__ uninitialised storage at self, so the prior is built
                // there with placement new, with the GIL released.
                interruptibly([&] {
                    new (self) Prior(std::move(pi), std::move(h), std::move(a), std::move(rows));
                });
            },
            nb::arg("precision").noconvert(), nb::arg("balance").noconvert(),
            nb::arg("pg_precision").noconvert(), nb::arg("past").none())
        .def_prop_ro("classes", &Prior::classes)
        .def_prop_ro("features", &Prior::features)
        .def_prop_ro("joint", &Prior::joint)
        .def(
            "step",
            [](const Prior& self, std::int64_t i, Array2<T> means, Array3<T> covs, Array2<T> gram,
               Array1<T> rhs, double learning_rate) {
                // gram and rhs are copied into the owning ClassSums; per the docstring, only
                // gram's lower triangle is read.
                const veltor::ClassSums<T> sums{Matrix<T>(as_matrix(gram)),
                                                Vector<T>(as_vector(rhs))};
                // Assigning the maps to const Matrix<T> copies the means and covariances before
                // the GIL is released.
                const Matrix<T> M = as_matrix(means), S = as_stacked_matrix(covs);
                veltor::Gaussian<T> next = interruptibly([&] {
                    // The prior is passed as const, so one prior serves the steps of every class
                    // row i, with each call taking its own sums.
                    return veltor::carried_class_step<T>(self, i, M, S, sums, learning_rate);
                });
                // The pair becomes a Python tuple (mean, cov) through nanobind's pair support.
                return std::make_pair(vector_to_numpy(std::move(next.mean)),
                                      matrix_to_numpy(std::move(next.cov)));
            },
            nb::arg("i"), nb::arg("means").noconvert(), nb::arg("covs").noconvert(),
            nb::arg("gram").noconvert(), nb::arg("rhs").noconvert(), nb::arg("learning_rate"),
            "(mean, S) of class row i: the carried step from statistics summed over every "
            "partition (gram: lower triangle read), damped by learning_rate.");
}

}  // namespace

// Both precision variants are registered first; the functions below it are float64 only and are
// registered once.
void bind_carried(nb::module_& m) {
    bind_carried_of<float>(m);
    bind_carried_of<double>(m);
    // It gives the memory the curvature pass would allocate, without running it, so a caller can
    // check it beforehand.
    m.def("curvature_bytes", &veltor::curvature_bytes, nb::arg("n"), nb::arg("d_aug"),
          nb::arg("m"), nb::arg("joint"),
          "Bytes the curvature pass allocates for n rows and m class rows of d_aug coordinates.");
    m.def(
        "inverse_after_low_rank",
        [](Array2<double> inverse, Array2<double> roots) {
            // G is copied and then moved into the core, which returns the updated inverse as a new
            // matrix.
            Matrix<double> G = as_matrix(inverse);  // copied: no other thread can change it
            // V is copied as well, because a Matrix built from the map owns its data.
            const Matrix<double> V = as_matrix(roots);
            Matrix<double> out =
                interruptibly([&] { return veltor::inverse_after_low_rank(std::move(G), V); });
            return matrix_to_numpy(std::move(out));
        },
        nb::arg("inverse").noconvert(), nb::arg("roots").noconvert(),
        "(G^{-1} + V V^T)^{-1} of a symmetric positive definite G (lower triangle read) by "
        "Woodbury's identity, float64 and symmetric.");
    m.def(
        "past_terms",
        [](Array1<double> count, Array2<double> sum, Array3<double> square,
           Array1<std::int64_t> class_row, Array1<bool> added, Array2<double> means,
           Array3<double> covs, bool carried, bool joint) {
            // The unique_ptr frees the past rows when the call returns; nothing keeps them.
            const std::unique_ptr<veltor::PastRows> past =
                past_of(count, sum, square, class_row, added);
            const Matrix<double> M = as_matrix(means), S = as_stacked_matrix(covs);
            // carried and joint go to the core unchanged; carried also decides below whether J and
            // H are returned.
            veltor::PastTerms t = interruptibly(
                [&] { return veltor::past_terms(*past, M, S, carried, joint); });
            const size_t d_aug = static_cast<size_t>(means.shape(1));
            // J and H default to None and are filled only when carried is true, in the layout
            // joint asks for.
            nb::object J = nb::none(), H = nb::none();
            if (carried) {
                J = blocks_to_numpy(std::move(t.jacobian), joint, d_aug);
                H = blocks_to_numpy(std::move(t.hessian), joint, d_aug);
            }
            // The gradient comes back as (m, d_aug), and the bound as stacked blocks reshaped to
            // (m, d_aug, d_aug).
            return nb::make_tuple(matrix_to_numpy(std::move(t.gradient)),
                                  stack_to_numpy(std::move(t.bound), d_aug), J, H);
        },
        nb::arg("counts").noconvert(), nb::arg("sums").noconvert(),
        nb::arg("squares").noconvert(), nb::arg("class_row").noconvert(),
        nb::arg("added").noconvert(), nb::arg("means").noconvert(), nb::arg("covs").noconvert(),
        nb::arg("carried"), nb::arg("joint"),
        "(gradient (m, d_aug), bound (m, d_aug, d_aug), J, H): the terms of the rows seen "
        "before the added class rows (J and H None unless carried).");
    m.def(
        "lone_class",
        [](Array1<double> count, Array2<double> sum, Array3<double> square,
           Array1<std::int64_t> class_row, Array2<double> means, Array1<double> prior_mean,
           Array2<double> prior_prec, double tol, std::int64_t max_iter) {
            // The class without rows is one class row more than the rows held in means, and it
            // comes last; for example, means of shape (2, d_aug) gives m = 3.
            const Index m = static_cast<Index>(means.shape(0)) + 1;
            // added marks only that last class row; with m = 3 it is [false, false, true].
            std::vector<bool> added(static_cast<size_t>(m), false);
            added.back() = true;
            // The PastRows lives on the stack here because nothing takes ownership of it, unlike
            // in CarriedPrior's constructor.
            veltor::PastRows past;
            past.moments = moments_of(count, sum, square);
            past.class_row.assign(class_row.data(), class_row.data() + class_row.shape(0));
            past.added = added;
            // The held means and the prior precision are copied into owning matrices before the
            // GIL is released.
            const Matrix<double> M = as_matrix(means), P = as_matrix(prior_prec);
            const Vector<double> m0 = as_vector(prior_mean);
            // The Newton-type fit is bounded by tol and max_iter, and its result is a float64
            // Gaussian, returned as the pair (mean, cov).
            veltor::Gaussian<double> g = interruptibly(
                [&] { return veltor::lone_class(past, M, m0, P, tol, max_iter); });
            return std::make_pair(vector_to_numpy(std::move(g.mean)),
                                  matrix_to_numpy(std::move(g.cov)));
        },
        nb::arg("counts").noconvert(), nb::arg("sums").noconvert(),
        nb::arg("squares").noconvert(), nb::arg("class_row").noconvert(),
        nb::arg("means").noconvert(), nb::arg("prior_mean").noconvert(),
        nb::arg("prior_prec").noconvert(), nb::arg("tol"), nb::arg("max_iter"),
        "(mean, cov) of a class without rows, learnt from the rows seen (their moments) "
        "against it, the other class rows held at `means`.");
}
