/*
 * Estimates, by Monte Carlo over the given standard normal draws, the weighted log-likelihood of
 * the labels under a multinomial logit whose reference class has logit 0. It does this twice: once
 * with each draw's sampled coefficients, and once with those coefficients minus `shift`. Each draw
 * builds class row i's coefficients as the means' row i plus its lower factor times the draw's
 * slice of normals. The rows are then split into pieces of whole chunks that run in parallel, and
 * each piece keeps its own two totals. Those totals are added in piece order and divided by the
 * number of draws.
 */
#include "veltor/log_likelihood.hpp"

#include <algorithm>
#include <string>

#include "parallel.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

// Rows a step of the sums takes: their logits under every draw, (S m) x
// chunk_rows, stay in L2 for S m up to a few hundred.
constexpr Index chunk_rows = 128;

}  // namespace

ExpectedLogLikelihoods expected_log_likelihoods(
    const ConstMatrixMap<double>& X, const std::vector<std::int64_t>& labels,
    const std::vector<std::int64_t>& non_ref, const double* weights,
    const ConstMatrixMap<double>& means, const ConstMatrixMap<double>& chol,
    const ConstMatrixMap<double>& normals, const ConstMatrixMap<double>& shift) {
    // d_aug counts X's columns plus the trailing 1 appended to every row, so means, shift and each
    // factor block have d_aug columns.
    const Index n = X.rows(), d_aug = X.cols() + 1, m = static_cast<Index>(non_ref.size());
    const Index draws = normals.rows(), classes = m + 1;
    require(static_cast<Index>(labels.size()) == n, [&] {
        return "X has " + std::to_string(n) + " rows but the labels have " +
               std::to_string(labels.size());
    });
    require(means.rows() == m && means.cols() == d_aug && shift.rows() == m &&
                shift.cols() == d_aug,
            [&] {
                return "the means and the shift must have shape " + shape_text(m, d_aug);
            });
    require(chol.rows() == checked_product(m, d_aug) && chol.cols() == d_aug,
            "the covariance factors do not match the means");
    require(draws >= 1 && normals.cols() == checked_product(m, d_aug),
            "the normals must have shape (draws >= 1, m d_aug)");
    // The class row of every class, -1 for the reference.
    std::vector<Index> row_of(static_cast<size_t>(classes), -1);
    // Example: with non_ref = {2, 0}, classes = 3 and row_of = {1, -1, 0}, class 1 is the
    // reference. A repeated class or one of 3 or more fails the check.
    for (Index i = 0; i < m; ++i) {
        const std::int64_t c = non_ref[static_cast<size_t>(i)];
        require(c >= 0 && c < classes && row_of[static_cast<size_t>(c)] < 0,
                "non_ref must hold distinct classes below its length + 1");
        row_of[static_cast<size_t>(c)] = i;
    }
    for (const std::int64_t y : labels)
        require(y >= 0 && y < classes, "a label is not a class of the model");

    // Every draw's class rows, row s m + i: m_i + L_i z_si.
    Matrix<double> betas(checked_product(draws, m), d_aug);
    // Rows s m .. s m + m - 1 hold draw s's class rows, so the block of logits for draw s is a
    // contiguous run of m rows.
    for (Index s = 0; s < draws; ++s)
        for (Index i = 0; i < m; ++i)
            betas.row(s * m + i) =
                means.row(i) + (chol.middleRows(i * d_aug, d_aug).triangularView<Eigen::Lower>() *
                                normals.row(s).segment(i * d_aug, d_aug).transpose())
                                   .transpose();

    // Pieces of whole chunks, fixed by the sizes; their sums added in order.
    const Index chunks = (n + chunk_rows - 1) / chunk_rows;
    // The multiply-adds of one chunk: the draws' logits plus the shift's m rows, each over d_aug
    // features.
    const double chunk_work = static_cast<double>(chunk_rows) * d_aug * (draws + 1) * m;
    const RowPartition partition(n, pieces_for(chunks, chunk_work), chunk_rows);
    std::vector<double> at_means(static_cast<size_t>(partition.pieces), 0.0);
    std::vector<double> shifted(static_cast<size_t>(partition.pieces), 0.0);
    parallel_for(partition.pieces, [&](Index piece) {
        using Row = Eigen::Array<double, 1, Eigen::Dynamic>;
        Matrix<double> Xa, logits, moved;
        Row top, sum, truth;
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += chunk_rows) {
            interruption_point();
            const Index rows = std::min(chunk_rows, partition.end(piece) - r0);
            Xa.resize(d_aug, rows);  // the rows as columns, with their trailing 1
            Xa.topRows(d_aug - 1) = X.middleRows(r0, rows).transpose();
            Xa.row(d_aug - 1).setOnes();
            logits.noalias() = betas * Xa;  // (S m) x rows
            moved.noalias() = shift * Xa;   // m x rows
            Row w = Row::Ones(rows);
            if (weights) w = Eigen::Map<const Row>(weights + r0, rows);
            // Variant 1 subtracts `moved` from the logits in place, so it has to run after variant
            // 0 has read them. Each draw's block is changed once, and `logits` is recomputed for
            // the next chunk.
            for (int variant = 0; variant < 2; ++variant) {
                double total = 0.0;
                for (Index s = 0; s < draws; ++s) {
                    auto eta = logits.middleRows(s * m, m);
                    if (variant == 1) eta -= moved;
                    // Starting `top` at 0 lets the reference logit join the maximum. The sum then
                    // gains exp(-top) for the reference, and every exponent stays at or below 0.
                    top = Row::Zero(rows);  // the reference's logit 0 takes part
                    for (Index i = 0; i < m; ++i) top = top.max(eta.row(i).array());
                    sum = (-top).exp();
                    for (Index i = 0; i < m; ++i) sum += (eta.row(i).array() - top).exp();
                    truth.resize(rows);
                    // A row labelled with the reference class has logit 0, so its truth is 0.
                    for (Index j = 0; j < rows; ++j) {
                        const Index k = row_of[static_cast<size_t>(labels[r0 + j])];
                        truth[j] = k < 0 ? 0.0 : eta(k, j);
                    }
                    // Each row adds w times truth - log sum_k exp(eta_k) over the classes and the
                    // reference, computed as truth - top - log(sum of shifted terms).
                    total += (w * (truth - top - sum.log())).sum();
                }
                (variant == 0 ? at_means : shifted)[static_cast<size_t>(piece)] += total;
            }
        }
    });
    ExpectedLogLikelihoods out{0.0, 0.0};
    for (Index p = 0; p < partition.pieces; ++p) {
        out.at_means += at_means[static_cast<size_t>(p)];
        out.shifted += shifted[static_cast<size_t>(p)];
    }
    out.at_means /= static_cast<double>(draws);
    out.shifted /= static_cast<double>(draws);
    return out;
}

}  // namespace veltor
