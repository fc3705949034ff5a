#include "log_sum_exp_cache.hpp"

#include <cmath>

#include "parallel.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"

namespace veltor {

template <class T>
LogSumExpCache<T>::LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean)
    : beta_mean_(beta_mean) {
    const Index B = RowBlocks<T>::block_rows, d = X_aug.features(), m = beta_mean.rows();
    const Index padded = checked_product(X_aug.blocks(), B);
    eta_.setZero(m, padded);
    expo_.setZero(m, padded);
    shift_.setZero(padded);
    ref_expo_.setOnes(padded);
    // Row pieces (each worth a thread) in parallel; every value is computed
    // alone, so neither the pieces nor the thread count change any.
    const double block_work = static_cast<double>(B) * d * m;
    const RowPartition partition(X_aug.rows(), pieces_for(X_aug.blocks(), block_work), B);
    parallel_for(partition.pieces, [&](Index piece) {
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B)
            eta_.middleCols(r0, B).noalias() = beta_mean * X_aug.block(r0 / B).topRows(d);
    });
}

template <class T>
void LogSumExpCache<T>::reshift(Index r0c0) {
    const Index stride = eta_.cols();
    const T* eta = eta_.data() + r0c0;
    T* expo = expo_.data() + r0c0;
    V top{};  // the reference logit 0 takes part in the maximum
    for (Index k = 0; k < classes(); ++k)
        top = lanes::max_skipping_nan<T>(top, lanes::load(eta + k * stride));
    for (Index k = 0; k < classes(); ++k)
        lanes::store(expo + k * stride, lanes::exp<T>(lanes::load(eta + k * stride) - top));
    lanes::store(ref_expo_.data() + r0c0, lanes::exp<T>(-top));
    lanes::store(shift_.data() + r0c0, top);
}

template <class T>
void LogSumExpCache<T>::sum_terms(Index i, Index r0c0, V& sum, V& others) const {
    const Index stride = eta_.cols();
    const T* expo = expo_.data() + r0c0;
    sum = V{};
    others = V{};
    for (Index k = 0; k < classes(); ++k) {
        const V term = lanes::load(expo + k * stride);
        sum += term;
        if (k != i) others += term;
    }
    const V ref = lanes::load(ref_expo_.data() + r0c0);
    sum += ref;
    others += ref;
}

template <class T>
void LogSumExpCache<T>::offsets(Index i, Index r0, Index rows, T* offset, T* psi_mean) {
    using Column = BlockColumn<T>;
    using Segment = Eigen::Array<T, lanes::width<T>, 1>;
    constexpr Index W = lanes::width<T>;
    const T one(1);
    const T eps = machine_eps<T>();
    const Index stride = eta_.cols();
    const auto logits_i = Eigen::Map<const Column>(eta_.row(i).data() + r0);

    // rest: per row the sum of the other classes' terms, or all the terms in
    // a register with a row near p_i = 1 (whose offset is then corrected).
    const Index used = round_up(rows, W);
    Column rest;
    rest.tail(Column::RowsAtCompileTime - used).setOnes();
    bool near_one[Column::RowsAtCompileTime / W];
    for (Index c0 = 0; c0 < used; c0 += W) {
        const Index r0c0 = r0 + c0;
        bool fresh = stale_ < 0;
        V sum, others;
        if (!fresh) {
            const V rise =
                lanes::load(eta_.data() + stale_ * stride + r0c0) - lanes::load(shift_.data() + r0c0);
            lanes::store(expo_.data() + stale_ * stride + r0c0, lanes::exp<T>(rise));
            sum_terms(i, r0c0, sum, others);
            fresh = lanes::any((rise > drift) | (sum < std::exp(-drift)));
        }
        if (fresh) {
            reshift(r0c0);
            sum_terms(i, r0c0, sum, others);
        }
        near_one[c0 / W] = lanes::any(others < sum * near_one_share);
        if (near_one[c0 / W] && !fresh) {
            reshift(r0c0);
            sum_terms(i, r0c0, sum, others);
        }
        lanes::store(rest.data() + c0, near_one[c0 / W] ? sum : others);
    }
    const auto shift = Eigen::Map<const Column>(shift_.data() + r0);
    Column logZ_minus = rest.log() + shift;
    for (Index c0 = 0; c0 < used; c0 += W) {
        if (!near_one[c0 / W]) continue;
        // Here logZ_minus holds logZ.
        auto logZ = logZ_minus.template segment<W>(c0);
        Segment p = logits_i.template segment<W>(c0) - logZ;  // p = P(class i)
        lanes::exp_in_place(p.data(), W);
        const Segment rest_share = one - p;
        logZ += rest_share.template max<Eigen::PropagateNaN>(eps).log();
    }
    Eigen::Map<Column> offset_out(offset), psi_mean_out(psi_mean);
    offset_out = logZ_minus;
    psi_mean_out = logits_i - logZ_minus;
}

template <class T>
double LogSumExpCache<T>::bytes(Index n, Index m) {
    const double rows = static_cast<double>((n + RowBlocks<T>::block_rows - 1) /
                                            RowBlocks<T>::block_rows * RowBlocks<T>::block_rows);
    return (2.0 * static_cast<double>(m) + 2.0) * rows * sizeof(T);  // eta_, expo_, shift_, ref_expo_
}

template class LogSumExpCache<float>;
template class LogSumExpCache<double>;

}  // namespace veltor
