// Sparse rows (veltor/csr.hpp) in the bindings: diagonal posteriors fitted
// and predicted on CSR matrices (veltor/diagonal.hpp: DiagonalSweeper32 /
// DiagonalSweeper64, the predictions, and the joint Laplace variances with
// the Hessian's product), and the sweeper of full covariances made from CSR
// rows (veltor/sweeper.hpp).
//
// A CSR matrix comes as its three arrays (data in the working precision,
// indices and indptr both int32 or both int64, one overload each) and its
// shape (n, d). The arrays' lengths are checked here; their contents by the
// core, on its own copy, without the GIL.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/shared_ptr.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "predictions.hpp"
#include "records.hpp"
#include "solve.hpp"
#include "veltor/csr.hpp"
#include "veltor/diagonal.hpp"
#include "veltor/errors.hpp"
#include "veltor/logits.hpp"
#include "veltor/predict.hpp"
#include "veltor/random.hpp"
#include "veltor/sweeper.hpp"

namespace {

// The caller's CSR arrays, their lengths checked against the shape.
template <class T, class I>
veltor::CsrView<T, I> csr_view(const Array1<T>& data, const Array1<I>& indices,
                               const Array1<I>& indptr, std::int64_t n, std::int64_t d) {
    // Shape is checked first: with a negative n, the comparison of indptr's length with n + 1
    // below would mean nothing. Each message is built inside a lambda that is handed to require.
    veltor::require(n >= 0 && d >= 0, [&] {
        return "a sparse matrix cannot have shape " + veltor::shape_text(n, d);
    });
    // The number of stored entries comes from data's length. indices must have the same length,
    // and indptr must have one entry more than there are rows. Example: n = 3 rows with 5 entries
    // needs data and indices of length 5 and indptr of length 4. Only lengths are compared here;
    // the values, such as the ordering of indptr or the range of the column indices, are not read.
    const auto nnz = static_cast<Index>(data.shape(0));
    veltor::require(static_cast<Index>(indices.shape(0)) == nnz, [&] {
        return "X's data has " + std::to_string(nnz) + " entries but its indices " +
               std::to_string(indices.shape(0));
    });
    veltor::require(static_cast<Index>(indptr.shape(0)) == n + 1, [&] {
        return "X's indptr has " + std::to_string(indptr.shape(0)) + " entries for " +
               std::to_string(n) + " rows: expected " + std::to_string(n + 1);
    });
    // The view only points into the caller's buffers, so it is valid only while those arrays are
    // alive. Within each bound call the parameters hold them, and the CsrRows built from the view
    // inside that call makes the copy.
    return {data.data(), indices.data(), indptr.data(), n, d, nnz};
}

// An absent optional array becomes an empty vector, so a weights argument of None reaches the core
// as an empty weight vector. Otherwise every element is copied, so nothing in the core refers to
// the Python buffer afterwards.
template <class T>
std::vector<T> copied(const std::optional<Array1<T>>& a) {
    if (!a) return {};
    return std::vector<T>(a->data(), a->data() + a->shape(0));
}
// The non-optional overload, used for labels and the non-reference class list; it copies the int64
// elements into an owned vector in the same way.
std::vector<std::int64_t> copied(const Array1<std::int64_t>& a) {
    return std::vector<std::int64_t>(a.data(), a.data() + a.shape(0));
}

// A short alias, so the nanobind class types and the template parameters below read shorter.
template <class T>
using DiagonalSweeper = veltor::DiagonalSweeper<T>;

template <class T, class I>
void def_diagonal_init(nb::class_<DiagonalSweeper<T>>& cls) {
    cls.def(
        "__init__",
        [](DiagonalSweeper<T>* self, Array1<T> data, Array1<I> indices, Array1<I> indptr,
           std::int64_t n, std::int64_t d, Array1<std::int64_t> labels,
           std::optional<Array1<T>> weights, Array1<std::int64_t> non_ref, bool reference,
           Array2<T> prior_mean, Array2<T> prior_prec, Array2<T> beta_mean, Array2<T> beta_var,
           double alpha, std::int64_t iterations, double tolerance, bool coordinate_wise,
           bool newton, std::int64_t min_piece_rows) {
            // The view is checked before any copying, so a length mismatch raises before any
            // allocation.
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            // the small arrays are copied while the GIL is held
            std::vector<std::int64_t> label_copy = copied(labels), class_copy = copied(non_ref);
            std::vector<T> weight_copy = copied(weights);
            // Only these four solver settings come from the call. With the defaults declared below
            // they are iterations 4, tolerance 1e-3, coordinate_wise false and newton false.
            veltor::DiagonalSolve solve;
            solve.iterations = iterations;
            solve.tolerance = tolerance;
            solve.coordinate_wise = coordinate_wise;
            solve.newton = newton;
            // The whole construction runs inside interruptibly: the copy and check of the CSR rows
            // and the sweeper's own setup. These are the steps that scale with nnz.
            interruptibly([&] {
                // The option pairs differ by caller. The diagonal sweeper and laplace_variances
                // pass {true, true}, the full-covariance sweeper and the Hessian product pass
                // {false, true}, and every prediction passes {false, false}. Keep a new caller
                // consistent with the one it resembles.
                veltor::CsrRows<T> rows(X, {true, true});
                // Placement new builds the sweeper in the storage nanobind gave self. If the
                // constructor throws, nothing is built there, and the exception leaves __init__ as
                // a Python error. The small vectors are moved in, so they are not used again after
                // this point.
                new (self) DiagonalSweeper<T>(
                    std::move(rows), std::move(label_copy), std::move(weight_copy),
                    std::move(class_copy), reference, as_matrix(prior_mean),
                    as_matrix(prior_prec),
                    as_matrix(beta_mean), as_matrix(beta_var), static_cast<T>(alpha), solve,
                    static_cast<Index>(min_piece_rows));
            });
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"), nb::arg("labels").noconvert(),
        nb::arg("weights").noconvert().none(), nb::arg("non_ref_classes").noconvert(),
        nb::arg("reference"), nb::arg("prior_mean").noconvert(),
        nb::arg("prior_prec").noconvert(), nb::arg("beta_mean").noconvert(),
        nb::arg("beta_var").noconvert(), nb::arg("alpha"), nb::arg("iterations") = 4,
        nb::arg("tolerance") = 1e-3, nb::arg("coordinate_wise") = false,
        nb::arg("newton") = false, nb::arg("min_piece_rows") = 0);
}

// Binds one precision's diagonal sweeper. Every method that reads or changes the state takes
// self.exclusive() for its whole body, so a sweep, solve, set_state or state call on one object
// does not overlap another.
template <class T>
void bind_diagonal_sweeper(nb::module_& m, const char* name) {
    nb::class_<DiagonalSweeper<T>> cls(
        m, name,
        "CSR rows, per-class diagonal priors and a diagonal posterior moved one damped sweep at "
        "a time; the state covers the coordinates the rows use.");
    // The int32 overload is registered before the int64 one. Because the array arguments are
    // noconvert, at most one of the two can accept a given set of arrays, so this order does not
    // change which one is chosen.
    def_diagonal_init<T, std::int32_t>(cls);
    def_diagonal_init<T, std::int64_t>(cls);
    // Called with the default History, so the Python arguments memory, means_only and single
    // default to History{}'s fields. The diagonal overload of solve_with passes whatever the
    // caller chose on to veltor::solve.
    def_solve(cls);
    cls.def(
           "sweep",
           [](DiagonalSweeper<T>& self, std::int64_t count) {
               // A negative count is refused with an error instead of running zero sweeps. A count
               // of 0 passes this check, and the loop then does nothing.
               veltor::require(count >= 0, "count must be >= 0");
               // The lock is taken before the loop and released when the lambda returns or
               // unwinds. So an interruption midway leaves the object unlocked, holding the sweeps
               // completed up to that point.
               const auto lock = self.exclusive();
               interruptibly([&] {
                   // Sweeps run one after another in one interruptible call. An error in sweep k
                   // ends the loop, and sweeps k+1 and later do not run.
                   for (std::int64_t k = 0; k < count; ++k) self.sweep();
               });
           },
           nb::arg("count") = 1,
           "Runs `count` sweeps; on an error or an interruption the class rows stepped before "
           "it keep their new values.")
        .def(
            "set_state",
            [](DiagonalSweeper<T>& self, Array2<T> beta_mean, Array2<T> beta_var) {
                // The lock is taken before the arrays are read, so a concurrent sweep cannot
                // interleave with the replacement.
                const auto lock = self.exclusive();
                // Both caller arrays are first copied into owned matrices, and set_state then
                // receives views of those copies rather than of the caller's buffers.
                veltor::Matrix<T> mean = as_matrix(beta_mean), var = as_matrix(beta_var);
                // The shape rule given in the docstring, (m, c) over the sweeper's coordinates, is
                // left to set_state itself to enforce.
                self.set_state(as_matrix(mean), as_matrix(var));
            },
            nb::arg("beta_mean").noconvert(), nb::arg("beta_var").noconvert(),
            "Replaces the state, (m, c) each over the sweeper's coordinates.")
        .def(
            "state",
            [](DiagonalSweeper<T>& self) {
                // The lock is held across both reads, so the mean and the variance come from the
                // same point between sweeps.
                const auto lock = self.exclusive();
                // Both accessors return matrices by value. These are moved into numpy, so each
                // returned array is new and later sweeps do not change it.
                veltor::Matrix<T> mean = self.beta_mean(), var = self.beta_var();
                return nb::make_tuple(matrix_to_numpy(std::move(mean)),
                                      matrix_to_numpy(std::move(var)));
            },
            "(beta_mean (m, c), beta_var (m, c)), new arrays.")
        .def(
            "mean",
            [](DiagonalSweeper<T>& self) {
                // This takes the same lock as state(), but only the mean is copied out, for a
                // caller that has no use for the variances.
                const auto lock = self.exclusive();
                veltor::Matrix<T> mean = self.beta_mean();
                return matrix_to_numpy(std::move(mean));
            },
            "beta_mean (m, c), a new array.")
        .def_prop_ro(
            "coordinates",
            [](DiagonalSweeper<T>& self) {
                // The coordinates are copied element by element into an int64 vector for numpy.
                // Example: used columns 2 and 5 with d = 7 give [2, 5, 7], where the last entry is
                // the bias.
                const std::vector<std::int64_t>& columns = self.coordinates();
                // The size is cast to Index, so the length of the numpy array equals the number of
                // coordinates.
                veltor::Vector<std::int64_t> out(static_cast<Index>(columns.size()));
                for (size_t j = 0; j < columns.size(); ++j) out[static_cast<Index>(j)] = columns[j];
                // The vector is moved into numpy, and rv_policy::move below makes nanobind take
                // the returned object without copying it.
                return vector_to_numpy(std::move(out));
            },
            nb::rv_policy::move,
            "X's column of each state coordinate: the used columns in increasing order, then d "
            "(the bias).")
        .def_prop_ro("sweeps", [](DiagonalSweeper<T>& self) { return self.sweeps(); })
        .def_prop_ro("solver_iterations",
                     [](DiagonalSweeper<T>& self) { return self.solver_iterations(); });
}

// A sweeper of full covariances over CSR rows: (Sweeper32/64, whether the
// sparse gram is used). sparse_gram: None chooses (sparse_gram_pays). The
// sparse gram's class step has no Newton step: there `newton` is not taken
// (an accelerator; the fixed point is the same).
template <class T, class I>
void def_csr_sweeper(nb::module_& m, const char* name) {
    // One function name is registered once per index type, which makes it an overloaded function.
    // It returns the pair (Sweeper object, sparse flag), so the Python side learns which
    // statistics path was chosen.
    m.def(
        name,
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           std::optional<bool> sparse_gram, Array1<std::int64_t> labels,
           std::optional<Array1<T>> weights, Array1<std::int64_t> non_ref,
           std::optional<Array2<T>> prior_mean, std::optional<Array3<T>> prior_prec,
           Array2<T> beta_mean, Array3<T> beta_cov, double alpha, bool newton,
           std::int64_t min_piece_rows, std::shared_ptr<veltor::CarriedPrior<T>> carried) {
            // Either a carried prior or both prior arrays are required. When a carried prior is
            // given, prior_mean and prior_prec are not read at all.
            veltor::require(carried || (prior_mean && prior_prec),
                            "a sweeper needs prior_mean and prior_prec, or a carried prior");
            // The CSR arrays are checked before any copying, as in the diagonal __init__.
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            std::vector<std::int64_t> label_copy = copied(labels), class_copy = copied(non_ref);
            std::vector<T> weight_copy = copied(weights);
            // The carried prior becomes a pointer to const and is later moved into the sweeper. A
            // null pointer here selects the branch that builds the prior from the arrays.
            std::shared_ptr<const veltor::CarriedPrior<T>> prior = std::move(carried);
            // Set inside the lambda and read after it, so the result reports the choice that was
            // actually made, including the one sparse_gram_pays made when sparse_gram is None.
            bool sparse = false;
            veltor::Sweeper<T>* sweeper = interruptibly([&] {
                veltor::CsrRows<T> rows(X, {false, true});
                // An explicit True or False forces the path. None lets sparse_gram_pays decide
                // from the rows already copied, so the decision also runs without the GIL.
                sparse = sparse_gram ? *sparse_gram : veltor::sparse_gram_pays<T>(rows);
                // In both branches newton is passed as newton && !sparse. Example: newton True
                // with the sparse gram chosen builds the sweeper with newton false, because the
                // sparse gram's class step has no Newton step.
                if (prior)
                    return new veltor::Sweeper<T>(
                        std::move(rows), sparse, std::move(label_copy), std::move(weight_copy),
                        std::move(class_copy), std::move(prior), as_matrix(beta_mean),
                        as_stacked_matrix(beta_cov), static_cast<T>(alpha), newton && !sparse,
                        static_cast<Index>(min_piece_rows));
                // This is reached only when prior is null, and the require above then guarantees
                // that prior_mean and prior_prec both hold arrays, so the dereferences act on
                // present values.
                return new veltor::Sweeper<T>(
                    std::move(rows), sparse, std::move(label_copy), std::move(weight_copy),
                    std::move(class_copy), as_matrix(*prior_mean), as_stacked_matrix(*prior_prec),
                    as_matrix(beta_mean), as_stacked_matrix(beta_cov), static_cast<T>(alpha),
                    newton && !sparse, static_cast<Index>(min_piece_rows));
            });
            // take_ownership hands the heap sweeper to Python, which deletes it when the object is
            // collected. If construction throws inside interruptibly, no pointer is produced and
            // nothing is handed over.
            return std::make_pair(nb::cast(sweeper, nb::rv_policy::take_ownership), sparse);
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"), nb::arg("sparse_gram").none(),
        nb::arg("labels").noconvert(), nb::arg("weights").noconvert().none(),
        nb::arg("non_ref_classes").noconvert(), nb::arg("prior_mean").noconvert().none(),
        nb::arg("prior_prec").noconvert().none(), nb::arg("beta_mean").noconvert(),
        nb::arg("beta_cov").noconvert(), nb::arg("alpha"), nb::arg("newton"),
        nb::arg("min_piece_rows") = 1024, nb::arg("carried").none() = nb::none(),
        "(a Sweeper over CSR rows, whether its statistics use the sparse gram): sparse_gram "
        "None takes it where it costs less than the dense blocks' pass; a stream's carried "
        "prior, when given, in place of prior_mean and prior_prec.");
}

// The class layout of a diagonal record: its class rows, and a reference
// class unless ref_class is -1 (every class a row).
veltor::ClassLayout diagonal_layout(const Array1<std::int64_t>& non_ref, std::int64_t ref_class,
                                    std::int64_t n_classes) {
    // The last argument says whether a reference class exists. Example: ref_class 2 with 3 classes
    // and non_ref [0, 1] gives two class rows plus a reference, while ref_class -1 treats every
    // listed class as a row.
    return veltor::ClassLayout(non_ref.data(), static_cast<Index>(non_ref.shape(0)), ref_class,
                               n_classes, true, ref_class != -1);
}

// The diagonal predictions' computations on checked rows: the probabilities
// (at the means for one sample, else the mean over draws of each row's
// logits from the key) and the labels (the key split in two, the first for
// the weights' draws and the second for the labels, as the full posterior's
// predict_labels), with the first row whose probabilities are NaN.
template <class T>
veltor::Matrix<T> diagonal_probabilities(const veltor::CsrRows<T>& rows, const Array2<T>& mean,
                                         const Array2<T>& var, std::int64_t num_samples,
                                         const veltor::ClassLayout& layout, veltor::Key key) {
    // Forwards views of the caller's mean and variance arrays. This helper does not call
    // interruptibly itself; its callers wrap it.
    return veltor::diagonal_predict_proba<T>(rows, as_matrix(mean), as_matrix(var), num_samples,
                                             layout, key);
}
// This helper runs its own interruptible call, so its callers only need to have built the rows:
// diagonal_predict_labels builds them off the GIL, and the stored path builds them with the GIL
// held.
template <class T>
std::pair<NumpyArray<std::int64_t>, Index> diagonal_labels(
    const veltor::CsrRows<T>& rows, const Array2<T>& mean, const Array2<T>& var,
    std::int64_t num_samples, const veltor::ClassLayout& layout, veltor::Key key) {
    // Stays -1 unless the core writes, through this pointer, the first row whose probabilities are
    // NaN.
    Index nan_row = -1;
    // Stream 0 of the key drives the weights' draws and stream 1 the labels. laplace_variances
    // uses stream 2, so a seed shared between a prediction and the probes gives draws that do not
    // overlap.
    veltor::Matrix<std::int64_t> labels = interruptibly([&] {
        return veltor::diagonal_sample_labels<T>(rows, as_matrix(mean), as_matrix(var),
                                                 num_samples, layout, veltor::split_key(key, 0),
                                                 veltor::split_key(key, 1), &nan_row);
    });
    // nanobind's pair support turns the returned pair into a Python tuple (labels array, nan_row).
    return {matrix_to_numpy(std::move(labels)), nan_row};
}

// A small diagonal record as a fit stores it (records.hpp) and X's rows
// copied and checked, for a prediction in one call.
template <class T>
struct StoredDiagonal {
    // Filled by read_classes from params and seed: the non-reference classes, the reference class,
    // the class count and the key.
    RecordClasses classes;
    // Handles to the record's own arrays. They are not copied, and they keep the arrays alive
    // while the prediction reads them in place.
    Array2<T> beta_mean, beta_var;
    // Optional because it is built only after the shape and byte checks have passed.
    std::optional<veltor::ClassLayout> layout;
    // Optional for the same reason: the copy and check of the rows happen last, inside passes, and
    // only when everything before them holds.
    std::optional<veltor::CsrRows<T>> rows;
};

// Whether the values a prediction of `rows` reads are sound as the general
// path checks them (diagonal.used_values): finite means and finite positive
// variances, on every coordinate when the rows have d entries or more, else
// on their columns and the bias.
template <class T>
bool used_values_sound(const veltor::CsrRows<T>& rows, const Array2<T>& mean,
                       const Array2<T>& var) {
    // The arrays are indexed as row-major with row stride d_aug. m is the number of class rows,
    // and column d_aug - 1 is the bias.
    const size_t m = mean.shape(0), d_aug = mean.shape(1);
    // A column is sound when every class row has a finite mean and a finite variance greater than
    // zero. A NaN variance fails the comparison v > 0, so it is rejected as well. Bitwise & keeps
    // the check free of branches, so every row is checked.
    const auto column_sound = [&](size_t c) {
        bool sound = true;
        for (size_t r = 0; r < m; ++r) {
            const T mu = mean.data()[r * d_aug + c], v = var.data()[r * d_aug + c];
            sound &= std::isfinite(mu) & std::isfinite(v) & (v > T(0));
        }
        return sound;
    };
    // The bias column is checked in every case, because every row's prediction reads it.
    bool sound = column_sound(d_aug - 1);
    // With at least as many entries as columns, scanning all columns costs no more than following
    // the entries. Example: d = 4 (d_aug 5) with 6 entries meets 6 + 1 >= 5, so columns 0 to 3 are
    // all checked; with 2 entries only the columns those 2 entries name are checked.
    if (static_cast<size_t>(rows.entries()) + 1 >= d_aug) {
        for (size_t c = 0; c + 1 < d_aug; ++c) sound &= column_sound(c);
    } else {
        // A column named by several entries is checked again each time; this repeats work but does
        // not change the result.
        for (Index e = 0; e < rows.entries(); ++e)
            sound &= column_sound(static_cast<size_t>(rows.indices()[e]));
    }
    return sound;
}

// The record and the rows read, copied and checked with the GIL held (false
// when the general path must take the call: a record not stored the plain
// way, shapes that disagree, anything the checks refuse, or a call that
// would allocate more than max_bytes). The means and variances are not
// copied: the core reads them in place, as the general path does (a row's
// prediction does not copy K d values); their sizes are checked here, and
// the values it reads were checked finite.
template <class T, class I>
bool read_stored_diagonal(const Array1<T>& data, const Array1<I>& indices, const Array1<I>& indptr,
                          std::int64_t n, std::int64_t d, nb::handle params, nb::handle seed,
                          std::int64_t num_samples, bool labels, double max_bytes,
                          StoredDiagonal<T>& out) {
    // Any entry that is missing or not stored in the expected form returns false, which the bound
    // function turns into None so the general path handles the record.
    if (!read_classes(params, seed, out.classes) ||
        !read_entry(params, "beta_mean", out.beta_mean) ||
        !read_entry(params, "beta_var", out.beta_var))
        return false;
    // d_aug is the width with the bias column added; the number of class rows comes from the
    // mean's first dimension.
    const size_t rows = out.beta_mean.shape(0), d_aug = static_cast<size_t>(d) + 1;
    // Mean and variance must both be (rows, d + 1), non_ref must list one class per row, and there
    // must be at least two classes. Any mismatch gives false and not an error.
    if (d < 0 || out.beta_mean.shape(1) != d_aug || out.beta_var.shape(0) != rows ||
        out.beta_var.shape(1) != d_aug || out.classes.non_ref.shape(0) != rows ||
        out.classes.n_classes < 2)
        return false;
    // The estimate counts the copy of X and the result, and with labels true also the label
    // output. This is the same figure that diagonal_predict_bytes exposes to Python.
    const double bytes = veltor::diagonal_predict_bytes<T>(
        n, d, static_cast<Index>(data.shape(0)), static_cast<Index>(rows), out.classes.n_classes,
        num_samples, labels);
    // Written as a negated <= so that a NaN in either value also refuses the call. Example:
    // max_bytes NaN makes bytes <= max_bytes false, so this returns false.
    if (!(bytes <= max_bytes)) return false;
    // The layout and the rows are built inside passes, so a refusal by either check yields false
    // rather than an exception. The && runs used_values_sound only once the rows exist, which is
    // why the rows can be dereferenced there.
    return passes([&] {
        out.layout.emplace(diagonal_layout(out.classes.non_ref, out.classes.ref_class,
                                           out.classes.n_classes));
        // The copy and check of the rows happen here with the GIL held, unlike the general path,
        // which builds them inside interruptibly.
        out.rows.emplace(csr_view(data, indices, indptr, n, d), veltor::CsrOptions{false, false});
    }) && used_values_sound(*out.rows, out.beta_mean, out.beta_var);
}

// Predictions under diagonal posteriors, from the record's arrays, and from
// a small record as stored (diagonal_predict_stored and
// diagonal_predict_labels_stored: the seed the record's rng_seed when it is
// None; None when the general path must take the call).
template <class T, class I>
void def_diagonal_predictions(nb::module_& m) {
    // The rows are built inside the interruptible lambda, so both the copy of X and the prediction
    // run without the GIL. The layout and the key are made earlier, while Python objects can still
    // be read.
    m.def(
        "diagonal_predict",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           Array2<T> beta_mean, Array2<T> beta_var, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes,
           nb::handle seed) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            const veltor::ClassLayout layout = diagonal_layout(non_ref, ref_class, n_classes);
            // seed_key reads the Python seed object, so it must run before the GIL is given up.
            const veltor::Key key = seed_key(seed);
            veltor::Matrix<T> probs = interruptibly([&] {
                const veltor::CsrRows<T> rows(X, {false, false});
                return diagonal_probabilities(rows, beta_mean, beta_var, num_samples, layout, key);
            });
            return matrix_to_numpy(std::move(probs));
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("beta_mean").noconvert(), nb::arg("beta_var").noconvert(),
        nb::arg("num_samples"), nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"),
        nb::arg("n_classes"), nb::arg("seed"),
        "(n, K) probabilities under a diagonal posterior: at the mean for one sample, else the "
        "mean over num_samples draws of each row's logits from the seed's key.");
    // The rows are built in one interruptible call and the labels in another, inside
    // diagonal_labels. The helper is shared with the stored path, where the rows already exist.
    m.def(
        "diagonal_predict_labels",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           Array2<T> beta_mean, Array2<T> beta_var, std::int64_t num_samples,
           Array1<std::int64_t> non_ref, std::int64_t ref_class, std::int64_t n_classes,
           nb::handle seed) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            const veltor::ClassLayout layout = diagonal_layout(non_ref, ref_class, n_classes);
            const veltor::Key key = seed_key(seed);
            const veltor::CsrRows<T> rows =
                interruptibly([&] { return veltor::CsrRows<T>(X, {false, false}); });
            return diagonal_labels(rows, beta_mean, beta_var, num_samples, layout, key);
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("beta_mean").noconvert(), nb::arg("beta_var").noconvert(),
        nb::arg("num_samples"), nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"),
        nb::arg("n_classes"), nb::arg("seed"),
        "(labels (S, n), the lowest row with NaN probabilities or -1): labels drawn under "
        "num_samples draws of the weights from the seed's key.");
    // Returns None whenever read_stored_diagonal refuses, and a probabilities array otherwise. A
    // None seed is passed to read_classes, which the helper's comment says takes the record's
    // rng_seed.
    m.def(
        "diagonal_predict_stored",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           nb::handle params, std::int64_t num_samples, nb::handle seed,
           double max_bytes) -> nb::object {
            // Filled in by the reader; its rows and layout optionals are set only when the reader
            // returns true, and only then are they dereferenced below.
            StoredDiagonal<T> stored;
            if (!read_stored_diagonal(data, indices, indptr, n, d, params, seed, num_samples,
                                      false, max_bytes, stored))
                return nb::none();
            // The probabilities are computed from the record's own arrays in place, with the key
            // that read_classes derived.
            veltor::Matrix<T> probs = interruptibly([&] {
                return diagonal_probabilities(*stored.rows, stored.beta_mean, stored.beta_var,
                                              num_samples, *stored.layout, stored.classes.key);
            });
            return nb::cast(matrix_to_numpy(std::move(probs)));
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"), nb::arg("params"),
        nb::arg("num_samples"), nb::arg("seed").none(), nb::arg("max_bytes"));
    m.def(
        "diagonal_predict_labels_stored",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           nb::handle params, std::int64_t num_samples, nb::handle seed,
           double max_bytes) -> nb::object {
            StoredDiagonal<T> stored;
            // labels is true here, so the byte check includes the label output of shape (S, n)
            // that the probabilities path does not allocate.
            if (!read_stored_diagonal(data, indices, indptr, n, d, params, seed, num_samples, true,
                                      max_bytes, stored))
                return nb::none();
            // The pair from diagonal_labels is cast to a tuple; it holds nan_row as the general
            // labels call does.
            return nb::cast(diagonal_labels(*stored.rows, stored.beta_mean, stored.beta_var,
                                            num_samples, *stored.layout, stored.classes.key));
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"), nb::arg("params"),
        nb::arg("num_samples"), nb::arg("seed").none(), nb::arg("max_bytes"));
}

// The joint Laplace covariance's diagonal of a diagonal posterior, and the
// Hessian's product it is made of (veltor/diagonal.hpp). The probes' signs
// come from stream 2 of the seed's key (the predictions use 0 and 1).
template <class T, class I>
void def_laplace_variances(nb::module_& m) {
    // The probing settings come from the call. The sign key is stream 2 of the seed's key, split
    // with the GIL held, before the rows are copied.
    m.def(
        "laplace_variances",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           std::optional<Array1<T>> weights, Array2<T> beta_mean, Array2<T> prior_prec,
           bool reference, std::int64_t probes, bool coloured, nb::handle seed,
           std::int64_t iterations, double tolerance) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            // Weights are copied while the GIL is held. An empty vector stands for None, as in the
            // sweepers.
            std::vector<T> weight_copy = copied(weights);
            veltor::LaplaceProbing probing;
            probing.probes = probes;
            probing.coloured = coloured;
            probing.iterations = iterations;
            probing.tolerance = tolerance;
            // Stream 2 is taken so that the probes' signs never reuse the streams 0 and 1 that the
            // predictions draw from.
            probing.key = veltor::split_key(seed_key(seed), 2);
            veltor::LaplaceVariances<T> result = interruptibly([&] {
                const veltor::CsrRows<T> rows(X, {true, true});
                return veltor::laplace_variances<T>(rows, weight_copy, as_matrix(beta_mean),
                                                    as_matrix(prior_prec), reference, probing);
            });
            // The count is copied out before the pair is built, so it is not read from a result
            // whose variances have been moved out.
            const Index products = result.products;
            return std::make_pair(matrix_to_numpy(std::move(result.var)), products);
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("weights").noconvert().none(), nb::arg("beta_mean").noconvert(),
        nb::arg("prior_prec").noconvert(), nb::arg("reference"), nb::arg("probes"),
        nb::arg("coloured"), nb::arg("seed"), nb::arg("iterations"), nb::arg("tolerance"),
        "(variances (m, d + 1), Hessian products run): the diagonal of the inverse Hessian of "
        "the negative log posterior at beta_mean, all class rows jointly, estimated from "
        "`probes` probes.");
    // Computes H V for a given V with the same rows, weights, mean and prior precision as
    // laplace_variances, with rows built using {false, true}.
    m.def(
        "softmax_hessian_product",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           std::optional<Array1<T>> weights, Array2<T> beta_mean, Array2<T> prior_prec,
           bool reference, Array2<T> V) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            std::vector<T> weight_copy = copied(weights);
            veltor::Matrix<T> out = interruptibly([&] {
                const veltor::CsrRows<T> rows(X, {false, true});
                return veltor::softmax_hessian_product<T>(rows, weight_copy, as_matrix(beta_mean),
                                                          as_matrix(prior_prec), reference,
                                                          as_matrix(V));
            });
            return matrix_to_numpy(std::move(out));
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("weights").noconvert().none(), nb::arg("beta_mean").noconvert(),
        nb::arg("prior_prec").noconvert(), nb::arg("reference"), nb::arg("V").noconvert(),
        "H V (m, d + 1), H the Hessian of the negative log posterior at beta_mean.");
}

// Predictions of weight draws of a full posterior (veltor/predict.hpp) on
// CSR rows, the weights stacked as predict_proba and sample_labels take
// them; the rows are copied and checked without the GIL.
template <class T, class I>
void def_csr_predictions(nb::module_& m) {
    // No key is involved: the probabilities are a deterministic mean over the weight draws passed
    // in, averaged over num_samples of them. The layout comes from class_layout, not
    // diagonal_layout.
    m.def(
        "csr_predict_proba",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           Array2<T> weights, std::int64_t num_samples, Array1<std::int64_t> non_ref,
           std::int64_t ref_class, std::int64_t n_classes) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            // class_layout, from the shared predictions code, builds the layout that the
            // full-posterior predictions share with the dense path.
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            veltor::Matrix<T> probs = interruptibly([&] {
                const veltor::CsrRows<T> rows(X, {false, false});
                return veltor::predict_proba<T>(rows, as_matrix(weights), num_samples, layout);
            });
            return matrix_to_numpy(std::move(probs));
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        "(n, K) mean over the num_samples weight draws of each CSR row's probabilities.");
    // The caller supplies the labels key directly as 32-bit words, and as_key converts it. Sample
    // s takes key s of a split of it, so results match the dense sample_labels.
    m.def(
        "csr_sample_labels",
        [](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n, std::int64_t d,
           Array2<T> weights, std::int64_t num_samples, Array1<std::int64_t> non_ref,
           std::int64_t ref_class, std::int64_t n_classes, Words32 labels_key) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            const veltor::Key key = as_key(labels_key);
            // Stays -1 unless the core reports the first row with NaN probabilities through the
            // pointer.
            Index nan_row = -1;
            veltor::LabelMatrix labels = interruptibly([&] {
                const veltor::CsrRows<T> rows(X, {false, false});
                return veltor::sample_labels<T>(rows, as_matrix(weights), num_samples, layout,
                                                key, &nan_row);
            });
            return std::make_pair(matrix_to_numpy(std::move(labels)), nan_row);
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("weights").noconvert(), nb::arg("num_samples"),
        nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"), nb::arg("n_classes"),
        nb::arg("labels_key").noconvert(),
        "(labels (S, n), the lowest row with NaN probabilities or -1) of CSR rows; sample s "
        "draws its labels with key s of a split of labels_key, as sample_labels does.");
}

// The record's predictions of CSR rows, as predict and predict_labels make
// them of dense rows: the same draws from the seed's key, the same labels.
template <class T, class I, class Compute>
void def_csr_prediction(nb::module_& m, const char* name, Compute compute, const char* doc) {
    // compute is captured by value into the bound lambda. Only the rows are built off the GIL;
    // compute is then called from the bound function, which holds the GIL.
    m.def(
        name,
        [compute](Array1<T> data, Array1<I> indices, Array1<I> indptr, std::int64_t n,
                  std::int64_t d, Array2<T> beta_mean, Array3<T> beta_cov_chol,
                  std::int64_t num_samples, Array1<std::int64_t> non_ref, std::int64_t ref_class,
                  std::int64_t n_classes, nb::handle seed) {
            const veltor::CsrView<T, I> X = csr_view(data, indices, indptr, n, d);
            const veltor::ClassLayout layout = class_layout(non_ref, ref_class, n_classes);
            const veltor::Key key = seed_key(seed);
            const veltor::CsrRows<T> rows =
                interruptibly([&] { return veltor::CsrRows<T>(X, {false, false}); });
            // compute receives the caller's arrays as they are. posterior_probabilities and
            // posterior_labels follow the same draws from the key as the dense calls.
            return compute(rows, beta_mean, beta_cov_chol, num_samples, layout, key);
        },
        nb::arg("data").noconvert(), nb::arg("indices").noconvert(),
        nb::arg("indptr").noconvert(), nb::arg("n"), nb::arg("d"),
        nb::arg("beta_mean").noconvert(), nb::arg("beta_cov_chol").noconvert(),
        nb::arg("num_samples"), nb::arg("non_ref_classes").noconvert(), nb::arg("ref_class"),
        nb::arg("n_classes"), nb::arg("seed"), doc);
}

// Registers probabilities and labels from a stored posterior mean and Cholesky factors of the
// covariance, once per index type.
template <class T, class I>
void def_csr_record_predictions(nb::module_& m) {
    def_csr_prediction<T, I>(
        m, "csr_predict",
        [](const veltor::CsrRows<T>& rows, const Array2<T>& beta_mean,
           const Array3<T>& beta_cov_chol, std::int64_t num_samples,
           const veltor::ClassLayout& layout, veltor::Key key) {
            // Same helper as the dense record prediction, so CSR and dense rows give equal results
            // for equal keys.
            return posterior_probabilities(rows, beta_mean, beta_cov_chol, num_samples, layout,
                                           key);
        },
        "(n, K) probabilities of CSR rows, as predict gives them of the rows dense.");
    def_csr_prediction<T, I>(
        m, "csr_predict_labels",
        [](const veltor::CsrRows<T>& rows, const Array2<T>& beta_mean,
           const Array3<T>& beta_cov_chol, std::int64_t num_samples,
           const veltor::ClassLayout& layout, veltor::Key key) {
            // The labels helper returns labels of shape (S, n) with the lowest NaN row, as its
            // dense counterpart does.
            return posterior_labels(rows, beta_mean, beta_cov_chol, num_samples, layout, key);
        },
        "(labels (S, n), the lowest row with NaN probabilities or -1) of CSR rows, as "
        "predict_labels gives them of the rows dense.");
}

// Registers everything for one precision T. Every CSR-taking name gets both index-type overloads,
// so Python callers can pass int32 or int64 indices and indptr without converting.
template <class T>
void bind_precision(nb::module_& m, const char* sweeper_name, const char* csr_sweeper_name) {
    // The diagonal sweeper class is bound first, under the precision-specific class name it is
    // given.
    bind_diagonal_sweeper<T>(m, sweeper_name);
    def_csr_sweeper<T, std::int32_t>(m, csr_sweeper_name);
    def_csr_sweeper<T, std::int64_t>(m, csr_sweeper_name);
    def_diagonal_predictions<T, std::int32_t>(m);
    def_diagonal_predictions<T, std::int64_t>(m);
    def_csr_predictions<T, std::int32_t>(m);
    def_csr_predictions<T, std::int64_t>(m);
    def_csr_record_predictions<T, std::int32_t>(m);
    def_csr_record_predictions<T, std::int64_t>(m);
    def_laplace_variances<T, std::int32_t>(m);
    def_laplace_variances<T, std::int64_t>(m);
}

}  // namespace

// float is bound under the 32 names and double under the 64 names. The byte estimators below are
// single functions that choose the precision from their float64 flag.
void bind_sparse(nb::module_& m) {
    bind_precision<float>(m, "DiagonalSweeper32", "csr_sweeper32");
    bind_precision<double>(m, "DiagonalSweeper64", "csr_sweeper64");

    m.def(
        "diagonal_sweeper_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t nnz, std::int64_t m_rows,
           bool shared_prior, bool coordinate_wise, bool newton, std::int64_t min_piece_rows,
           bool float64) {
            // Only coordinate_wise and newton come from the call; the other DiagonalSolve fields
            // keep their defaults in the estimate.
            veltor::DiagonalSolve solve;
            solve.coordinate_wise = coordinate_wise;
            solve.newton = newton;
            // float64 true gives the double estimate, false the float one; the other arguments
            // pass through unchanged.
            return float64 ? veltor::diagonal_sweeper_bytes<double>(n, d, nnz, m_rows,
                                                                    shared_prior, solve,
                                                                    min_piece_rows)
                           : veltor::diagonal_sweeper_bytes<float>(n, d, nnz, m_rows, shared_prior,
                                                                   solve, min_piece_rows);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("nnz"), nb::arg("m"), nb::arg("shared_prior"),
        nb::arg("coordinate_wise"), nb::arg("newton"), nb::arg("min_piece_rows"),
        nb::arg("float64"),
        "Bytes a DiagonalSweeper of n rows, d columns, nnz entries and m class rows allocates, "
        "its copy of the rows included.");
    // This gives the same figure that read_stored_diagonal compares with max_bytes, so Python can
    // predict whether the stored path will refuse a call.
    m.def(
        "diagonal_predict_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t nnz, std::int64_t m_rows,
           std::int64_t n_classes, std::int64_t num_samples, bool labels, bool float64) {
            return float64 ? veltor::diagonal_predict_bytes<double>(n, d, nnz, m_rows, n_classes,
                                                                    num_samples, labels)
                           : veltor::diagonal_predict_bytes<float>(n, d, nnz, m_rows, n_classes,
                                                                   num_samples, labels);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("nnz"), nb::arg("m"), nb::arg("n_classes"),
        nb::arg("num_samples"), nb::arg("labels"), nb::arg("float64"),
        "Bytes a diagonal prediction allocates, its result and the copy of X included.");
    // The estimate for csr_predict_proba and csr_sample_labels; labels true adds the label output.
    m.def(
        "csr_predict_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t nnz, std::int64_t m_rows,
           std::int64_t n_classes, std::int64_t num_samples, bool labels, bool float64) {
            return float64 ? veltor::csr_predict_bytes<double>(n, d, nnz, m_rows, n_classes,
                                                               num_samples, labels)
                           : veltor::csr_predict_bytes<float>(n, d, nnz, m_rows, n_classes,
                                                              num_samples, labels);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("nnz"), nb::arg("m"), nb::arg("n_classes"),
        nb::arg("num_samples"), nb::arg("labels"), nb::arg("float64"),
        "Bytes a prediction of weight draws on CSR rows allocates in the core, its result and "
        "the copy of the rows included.");
    // Four sizes and the precision are enough here; the probe count does not enter the estimate.
    m.def(
        "laplace_variances_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t nnz, std::int64_t m_rows, bool float64) {
            return float64 ? veltor::laplace_variances_bytes<double>(n, d, nnz, m_rows)
                           : veltor::laplace_variances_bytes<float>(n, d, nnz, m_rows);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("nnz"), nb::arg("m"), nb::arg("float64"),
        "Bytes laplace_variances allocates, its copy of the rows and its result included.");
    // sparse_gram must be the resolved choice here. None is not accepted, unlike in the sweeper
    // function itself.
    m.def(
        "csr_sweeper_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t nnz, std::int64_t m_rows,
           bool sparse_gram, std::int64_t min_piece_rows, bool float64) {
            return float64 ? veltor::csr_sweeper_bytes<double>(n, d, nnz, m_rows, sparse_gram,
                                                               min_piece_rows)
                           : veltor::csr_sweeper_bytes<float>(n, d, nnz, m_rows, sparse_gram,
                                                              min_piece_rows);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("nnz"), nb::arg("m"), nb::arg("sparse_gram"),
        nb::arg("min_piece_rows"), nb::arg("float64"),
        "Bytes a Sweeper over CSR rows allocates (full covariances), its copy of the rows "
        "included.");
}
