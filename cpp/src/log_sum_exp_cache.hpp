// The offsets of the class steps: for class row i and each row x,
//
//   logZ_minus_i = log sum_{k != i} exp(logit_k)      (the reference logit 0 included)
//                = logZ + log(max(1 - p_i, eps)),     logZ = log(1 + sum_k exp(eta_k)),
//                                                     p_i = exp(eta_i - logZ),
//
// from the logits eta_k = x . m_k of the current means, kept for the whole
// run. When class row i moves, only its logits change: the next statistics
// pass recomputes them block by block (stale_weights, stale_logits) before it
// asks for the block's offsets, so a class step costs O(n) here, not O(n m d).
//
// The exponentials are kept too, shifted per register of rows (lanes =
// rows): logZ = shift + log(sum_k exp(eta_k - shift) + exp(-shift)), so that
// a class step needs one new exponential per row. Two rules keep this exact
// enough:
// - drift: a register is shifted afresh by its rows' maximum logit on the
//   first step, and whenever a logit has risen more than `drift` above the
//   shift or the sum has fallen below exp(-drift), so that the terms stay far
//   from overflow and underflow;
// - near one: 1 - p_i = rest / sum, where rest is the sum without class i's
//   term, so the offset is shift + log(rest): one log and no cancellation.
//   Where a row's p_i exceeds 1 - 1/1024, though, its register takes the
//   formula as written, from the maximum shift: there 1 - p_i loses its
//   digits to cancellation and the eps floor may act, and the result is
//   exactly that of a fresh computation. A cache made with `exact_near_one`
//   instead sums the other classes' terms there afresh, shifted by their own
//   maximum: log sum_{k != i} exp(logit_k) to rounding however near p_i is to
//   1, and a smooth function of the logits (the formula as written is not:
//   on standardised digits it leaves the sweeps in a cycle).
#pragma once

#include <cmath>
#include <limits>

#include "lanes.hpp"
#include "pg_statistics.hpp"
#include "row_blocks.hpp"
#include "veltor/types.hpp"

namespace veltor {

template <class T>
class LogSumExpCache {
public:
    static constexpr T drift = 16;
    static constexpr T near_one_share = T(1) / 1024;  // rest / sum below this: p_i > 1 - 1/1024

    // The logits of every class row of `beta_mean` (m x d_aug) on the rows of
    // X_aug. Both must outlive the cache: a moved class's mean is read from
    // beta_mean by the next pass.
    LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean,
                   bool exact_near_one = false);
    // The same from logits computed elsewhere (copied): row k of `logits`
    // holds x_r . beta_mean.row(k) for every row r of X_aug padded to whole
    // blocks. std::invalid_argument when its shape is not that.
    LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean, const Matrix<T>& logits,
                   bool exact_near_one = false);
    // The same for `rows` rows held in another layout (sparse rows), padded
    // to whole blocks of RowBlocks<T>::block_rows as the passes visit them.
    // Without `reference` no logit 0 takes part: every class has a row of
    // beta_mean, and logZ_minus_i = log sum_{k != i} exp(logit_k) over them.
    LogSumExpCache(Index rows, const Matrix<T>& beta_mean, Matrix<T> logits,
                   bool exact_near_one = false, bool reference = true);

    // Class row i's mean has moved; its logits are stale until the next pass.
    void moved(Index i) { stale_ = i; }
    // Every class row's mean has moved by one vector, whose product with row
    // r is u[r] (over the padded rows): every logit of row r rises by u[r],
    // and the row's shift with them, which leaves its exponentials as they
    // are. Only without a reference (whose logit stays 0).
    void add_to_every_logit(const T* u);
    // The logits of class row k over the padded rows (row k's is stale
    // between moved(k) and the next pass).
    const T* logits(Index k) const { return eta_.row(k).data(); }
    // The weights whose logits the next pass computes into stale_logits()
    // (a row of padded length), or null when none is stale.
    const T* stale_weights() const { return stale_ >= 0 ? beta_mean_.row(stale_).data() : nullptr; }
    T* stale_logits() { return stale_ >= 0 ? eta_.row(stale_).data() : nullptr; }

    // offset[j] = logZ_minus_i and psi_mean[j] = eta_i - offset[j] for the
    // rows r0 + j, j < block_rows, of the block starting at row r0, of which
    // `rows` are real; registers holding padding rows only are not computed,
    // and their terms come out finite. Called once per block and pass, after
    // the block's stale logits are in; safe from several threads for
    // different blocks.
    void offsets(Index i, Index r0, Index rows, T* offset, T* psi_mean);

    Index classes() const { return eta_.rows(); }
    Index padded_rows() const { return eta_.cols(); }

    // Bytes a cache of m classes over n rows holds.
    static double bytes(Index n, Index m);

private:
    using V = lanes::Vec<T>;

    const Matrix<T>& beta_mean_;
    // Per row, padded to whole blocks: eta_(k, r) = x_r . beta_mean.row(k)
    // (except row stale_ until the next pass), expo_(k, r) = exp(eta_(k, r) -
    // shift_[r]) and ref_expo_[r] = exp(-shift_[r]).
    Matrix<T> eta_, expo_;
    Vector<T> shift_, ref_expo_;
    Index stale_ = -1;  // the class row whose mean moved after eta_ was computed, or -1
    bool exact_near_one_ = false;
    bool reference_ = true;  // a reference logit 0 takes part (ref_expo_ holds its terms)
};

// Defined here and always inlined into the statistics pass: called once per
// block, an out-of-line call (every vector register saved around it) made the
// medium fit 2 to 4% slower.
template <class T>
__attribute__((always_inline)) inline void LogSumExpCache<T>::offsets(Index i, Index r0,
                                                                      Index rows, T* offset,
                                                                      T* psi_mean) {
    using Column = BlockColumn<T>;
    using Segment = Eigen::Array<T, lanes::width<T>, 1>;
    constexpr Index W = lanes::width<T>;
    const T one(1);
    const T eps = machine_eps<T>();
    const Index m = eta_.rows(), stride = eta_.cols();
    T* const eta = eta_.data() + r0;
    T* const expo = expo_.data() + r0;
    T* const shift = shift_.data() + r0;
    T* const ref_expo = ref_expo_.data() + r0;
    // Shifts the register of rows from c0 afresh by its maximum logit.
    const V lowest = V{} - std::numeric_limits<T>::infinity();
    const auto reshift = [&](Index c0) {
        V top = reference_ ? V{} : lowest;  // the reference logit 0 takes part in the maximum
        for (Index k = 0; k < m; ++k)
            top = lanes::max_skipping_nan<T>(top, lanes::load(eta + k * stride + c0));
        for (Index k = 0; k < m; ++k)
            lanes::store(expo + k * stride + c0,
                         lanes::exp<T>(lanes::load(eta + k * stride + c0) - top));
        lanes::store(ref_expo + c0, reference_ ? lanes::exp<T>(-top) : V{});
        lanes::store(shift + c0, top);
    };
    // The sum of all the shifted terms of the register (classes in order,
    // then the reference) and the rest without class i's.
    const auto sum_terms = [&](Index c0, V& sum, V& others) {
        sum = V{};
        others = V{};
        for (Index k = 0; k < m; ++k) {
            const V term = lanes::load(expo + k * stride + c0);
            sum += term;
            if (k != i) others += term;
        }
        const V ref = lanes::load(ref_expo + c0);
        sum += ref;
        others += ref;
    };

    // rest: per row the sum of the other classes' terms, or all the terms in
    // a register with a row near p_i = 1 (whose offset is then corrected).
    const Index used = round_up(rows, W);
    Column rest;
    rest.tail(Column::RowsAtCompileTime - used).setOnes();
    bool near_one[Column::RowsAtCompileTime / W];
    for (Index c0 = 0; c0 < used; c0 += W) {
        bool fresh = stale_ < 0;
        V sum, others;
        if (!fresh) {
            const V rise = lanes::load(eta + stale_ * stride + c0) - lanes::load(shift + c0);
            lanes::store(expo + stale_ * stride + c0, lanes::exp<T>(rise));
            sum_terms(c0, sum, others);
            fresh = lanes::any((rise > drift) | (sum < std::exp(-drift)));
        }
        if (fresh) {
            reshift(c0);
            sum_terms(c0, sum, others);
        }
        near_one[c0 / W] = lanes::any(others < sum * near_one_share);
        if (near_one[c0 / W] && !fresh) {
            reshift(c0);
            sum_terms(c0, sum, others);
        }
        lanes::store(rest.data() + c0, near_one[c0 / W] ? sum : others);
    }
    const Eigen::Map<const Column> logits_i(eta + i * stride), shifts(shift);
    Column logZ_minus = rest.log() + shifts;
    for (Index c0 = 0; c0 < used; c0 += W) {
        if (!near_one[c0 / W]) continue;
        // Here logZ_minus holds logZ.
        auto logZ = logZ_minus.template segment<W>(c0);
        if (exact_near_one_) {
            // logZ_minus itself: the other classes and the reference, shifted
            // by their own maximum
            V top = reference_ ? V{} : lowest;
            for (Index k = 0; k < m; ++k)
                if (k != i)
                    top = lanes::max_skipping_nan<T>(top, lanes::load(eta + k * stride + c0));
            V others{};
            for (Index k = 0; k < m; ++k)
                if (k != i) others += lanes::exp<T>(lanes::load(eta + k * stride + c0) - top);
            if (reference_) others += lanes::exp<T>(-top);
            Segment sum, shifted;
            lanes::store(sum.data(), others);
            lanes::store(shifted.data(), top);
            logZ = sum.log() + shifted;
            continue;
        }
        Segment p = logits_i.template segment<W>(c0) - logZ;  // p = P(class i)
        lanes::exp_in_place(p.data(), W);
        const Segment rest_share = one - p;
        logZ += rest_share.template max<Eigen::PropagateNaN>(eps).log();
    }
    Eigen::Map<Column> offset_out(offset), psi_mean_out(psi_mean);
    offset_out = logZ_minus;
    psi_mean_out = logits_i - logZ_minus;
}

}  // namespace veltor
