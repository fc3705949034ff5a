/*
 * Builds the per-row cache of class logits and shifted exponentials, either by computing the
 * logits from the row blocks in parallel or by taking them ready-made. When no reference class
 * takes part, it also lets every logit rise together.
 */
#include "log_sum_exp_cache.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"

namespace veltor {

template <class T>
LogSumExpCache<T>::LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean,
                                  bool exact_near_one)
    : beta_mean_(beta_mean), exact_near_one_(exact_near_one) {
    const Index B = RowBlocks<T>::block_rows, d = X_aug.features(), m = beta_mean.rows();
    const Index padded = checked_product(X_aug.blocks(), B);
    // Shifts start at 0, and while no class row is marked moved, offsets reshifts every register
    // it visits. That fills expo_ before it is first read.
    eta_.setZero(m, padded);
    expo_.setZero(m, padded);
    shift_.setZero(padded);
    // exp(-0) = 1 matches the zero shifts. In the third constructor, a cache without a reference
    // holds 0 here so that its term drops out.
    ref_expo_.setOnes(padded);
    // Row pieces (each worth a thread) in parallel; every value is computed
    // alone, so neither the pieces nor the thread count change any.
    const double block_work = static_cast<double>(B) * d * m;
    const RowPartition partition(X_aug.rows(), pieces_for(X_aug.blocks(), block_work), B);
    parallel_for(partition.pieces, [&](Index piece) {
        // Blocks are indexed by r0 / B, so each piece starts on a block boundary, and every
        // block's logits are written by one thread only.
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B)
            eta_.middleCols(r0, B).noalias() = beta_mean * X_aug.block(r0 / B).topRows(d);
    });
}

template <class T>
LogSumExpCache<T>::LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean,
                                  const Matrix<T>& logits, bool exact_near_one)
    : LogSumExpCache(X_aug.rows(), beta_mean, logits, exact_near_one) {}

template <class T>
LogSumExpCache<T>::LogSumExpCache(Index rows, const Matrix<T>& beta_mean, Matrix<T> logits,
                                  bool exact_near_one, bool reference)
    : beta_mean_(beta_mean), exact_near_one_(exact_near_one), reference_(reference) {
    const Index m = beta_mean.rows(), B = RowBlocks<T>::block_rows;
    // Example: if B were 64, 300 rows would pad to 5 blocks, or 320 columns.
    const Index padded = checked_product((rows + B - 1) / B, B);
    require(logits.rows() == m && logits.cols() == padded, [&] {
        return "the logits have shape " + shape_text(logits.rows(), logits.cols()) + " for " +
               std::to_string(m) + " classes and " + std::to_string(padded) + " padded rows";
    });
    eta_ = std::move(logits);
    expo_.setZero(m, padded);
    shift_.setZero(padded);
    ref_expo_.setConstant(padded, reference ? T(1) : T(0));
}

template <class T>
void LogSumExpCache<T>::add_to_every_logit(const T* u) {
    require(!reference_, "a logit rises with the others only without a reference class");
    const Index padded = eta_.cols();
    const Eigen::Map<const Vector<T>> rise(u, padded);
    // The shift rises by the same u[r] as every logit, so exp(eta - shift) in expo_ stays valid. A
    // reference term exp(-shift) would not.
    eta_.rowwise() += rise.transpose();
    shift_ += rise;
}

template <class T>
double LogSumExpCache<T>::bytes(Index n, Index m) {
    // Example: for doubles with m = 3 and n padded to 320 rows, this gives (6 + 2) x 320 x 8 =
    // 20480 bytes.
    const double rows = static_cast<double>((n + RowBlocks<T>::block_rows - 1) /
                                            RowBlocks<T>::block_rows * RowBlocks<T>::block_rows);
    return (2.0 * static_cast<double>(m) + 2.0) * rows * sizeof(T);  // eta_, expo_, shift_, ref_expo_
}

template class LogSumExpCache<float>;
template class LogSumExpCache<double>;

}  // namespace veltor
