#include "softmax_density.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace veltor {

namespace {
// Rows per chunk: a chunk of digits-sized rows (65 doubles) is 83 KB.
constexpr Index chunk_rows = 160;
}  // namespace

SoftmaxDensity::SoftmaxDensity(Matrix<double> Xa, std::vector<Index> label_row,
                               Vector<double> weights, Matrix<double> prior_mean,
                               Matrix<double> prior_prec)
    : Xa_(std::move(Xa)),
      label_row_(std::move(label_row)),
      weights_(std::move(weights)),
      prior_mean_(std::move(prior_mean)),
      prior_prec_(std::move(prior_prec)) {}

double SoftmaxDensity::multiply_adds() const {
    return 2.0 * static_cast<double>(rows()) * static_cast<double>(features()) *
           static_cast<double>(classes());
}

double SoftmaxDensity::value_and_gradient(const double* beta, double* grad,
                                          Matrix<double>& work) const {
    const Index n = rows(), m = classes(), d_aug = features();
    const ConstMatrixMap<double> B(beta, m, d_aug);
    MatrixMap<double> G(grad, m, d_aug);
    G.setZero();
    work.resize(chunk_rows, m);
    double log_likelihood = 0.0;
    for (Index r0 = 0; r0 < n; r0 += chunk_rows) {
        const Index rows = std::min(chunk_rows, n - r0);
        const auto X = Xa_.middleRows(r0, rows);
        auto E = work.topRows(rows);
        E.noalias() = X * B.transpose();  // logits of the non-reference classes
        double label_logits = 0.0;  // sum_r w_r eta_{r,y_r}
        for (Index j = 0; j < rows; ++j) {
            const Index y = label_row_[static_cast<size_t>(r0 + j)];
            if (y >= 0) label_logits += weights_[r0 + j] * E(j, y);
        }
        log_likelihood += label_logits;
        // log sum_c exp(eta_c) with the reference's 0, shifted by the row's top
        Vector<double> top = E.rowwise().maxCoeff().cwiseMax(0.0);
        E.colwise() -= top;
        E = E.array().exp();
        const Vector<double> sum = E.rowwise().sum().array() + (-top).array().exp();
        for (Index j = 0; j < rows; ++j) {
            const Index r = r0 + j;
            const double w = weights_[r];
            const double lse = top[j] + std::log(sum[j]);
            const Index y = label_row_[static_cast<size_t>(r)];
            log_likelihood -= w * lse;
            // E holds exp(eta - top) until here; then the residual w (1[y] - p)
            E.row(j) *= -w / sum[j];
            if (y >= 0) E(j, y) += w;
        }
        G.noalias() += E.transpose() * X;
    }
    double log_prior = 0.0;
    for (Index i = 0; i < m; ++i) {
        const Vector<double> diff = (B.row(i) - prior_mean_.row(i)).transpose();
        const Vector<double> pulled = prior_prec_.middleRows(i * d_aug, d_aug) * diff;
        log_prior -= 0.5 * diff.dot(pulled);
        G.row(i) -= pulled.transpose();
    }
    return log_likelihood + log_prior;
}

}  // namespace veltor
