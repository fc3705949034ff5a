/*
 * Draws each class row of beta in turn from its Gaussian conditional. For class i, one pass over
 * the row blocks draws omega per row, builds the weights, and refreshes the logits of the
 * previously moved row when the cache asks. The sums are added to the prior block, and the result
 * is factored once for both mean and noise. cache.moved(i) is called before the next class reads
 * its offsets.
 */
#include "pg_gibbs.hpp"

#include <limits>
#include <string>

#include "linalg.hpp"
#include "pg_statistics.hpp"
#include "polya_gamma.hpp"
#include "veltor/interrupt.hpp"

namespace veltor {

void gibbs_sweep(const GibbsData& data, Matrix<double>& beta, LogSumExpCache<double>& cache,
                 Key key) {
    using Column = BlockColumn<double>;
    constexpr Index B = RowBlocks<double>::block_rows;
    const Index m = beta.rows(), d_aug = beta.cols();
    // One piece of rows: the chains, not the rows, are spread over the
    // threads, and one cut (the same whatever the thread count) keeps the
    // sums' rounding fixed.
    const Index one_piece = std::numeric_limits<Index>::max();
    for (Index i = 0; i < m; ++i) {
        interruption_point();
        const Key class_key = split_key(key, static_cast<std::uint64_t>(i));
        // Non-null when a moved row's logits still need making; they are refilled inside this same
        // pass.
        const double* stale = cache.stale_weights();
        double* stale_logits = cache.stale_logits();
        const PgStatistics<double> stats = accumulate_weighted_products<double>(
            data.X_aug,
            [&](Index r0, Index rows, const double* x, Column& omega, Column& weight) {
                if (stale) {  // the moved class row's logits, x . beta_stale
                    Column logits = Column::Zero();
                    for (Index f = 0; f < d_aug; ++f)
                        logits += Eigen::Map<const Column>(x + f * B) * stale[f];
                    Eigen::Map<Column>(stale_logits + r0) = logits;
                }
                Column offset, psi;
                cache.offsets(i, r0, rows, offset.data(), psi.data());
                omega.setZero();
                weight.setZero();
                for (Index j = 0; j < rows; ++j) {
                    const Index r = r0 + j;
                    const double w = data.weights[r];
                    // Zero-weight rows, padding included, draw nothing and keep omega and weight
                    // at zero.
                    if (w == 0.0) continue;
                    // The stream is keyed by class and row, so the draw does not depend on which
                    // thread or block handles the row.
                    ScalarStream stream(class_key, static_cast<std::uint64_t>(r));
                    omega[j] = polya_gamma_draw(w, psi[j], stream);
                    // A label of -1 (the reference) never equals i, so those rows take -0.5.
                    const double kappa = (data.label_row[static_cast<size_t>(r)] == i) ? 0.5 : -0.5;
                    // For example, w = 2 and a matching label with omega 0.3 and offset 1.5 give 1
                    // + 0.45 = 1.45.
                    weight[j] = w * kappa + omega[j] * offset[j];
                }
            },
            false, one_piece);

        Matrix<double> P = data.prior_prec.middleRows(i * d_aug, d_aug);
        P.triangularView<Eigen::Lower>() += stats.gram;
        // selfadjointView reads only the lower triangle of the prior block.
        const Vector<double> b =
            data.prior_prec.middleRows(i * d_aug, d_aug).selfadjointView<Eigen::Lower>() *
                data.prior_mean.row(i).transpose() +
            stats.rhs;
        const Cholesky<double> factor =
            cholesky<double>(P, "the Polya-Gamma conditional precision of class row " +
                                    std::to_string(i));
        Vector<double> eps(d_aug);
        standard_normal<double>(class_key, 0, d_aug, eps.data());
        const Vector<double> noise =
            factor.L.transpose().triangularView<Eigen::Upper>().solve(eps);  // L^{-T} eps
        beta.row(i) = (factor.solve(b) + noise).transpose();
        cache.moved(i);
    }
}

double gibbs_sweep_multiply_adds(Index n, Index d_aug, Index m) {
    const double rows = static_cast<double>(n), d = static_cast<double>(d_aug);
    // For example, n = 1000, d_aug = 3 and m = 2 give 2 * 1000 * (6 + 3) = 18000.
    return static_cast<double>(m) * rows * (d * (d + 1.0) / 2.0 + d);
}

}  // namespace veltor
