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
//   exactly that of a fresh computation.
#pragma once

#include "lanes.hpp"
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
    LogSumExpCache(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean);

    // Class row i's mean has moved; its logits are stale until the next pass.
    void moved(Index i) { stale_ = i; }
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

    // Bytes a cache of m classes over n rows holds.
    static double bytes(Index n, Index m);

private:
    using V = lanes::Vec<T>;

    // Shifts the register of rows r0 + c0 .. afresh by its maximum logit.
    void reshift(Index r0c0);
    // The sum of all the shifted terms of the register (classes in order,
    // then the reference) and the rest without class i's.
    void sum_terms(Index i, Index r0c0, V& sum, V& others) const;

    const Matrix<T>& beta_mean_;
    // Per row, padded to whole blocks: eta_(k, r) = x_r . beta_mean.row(k)
    // (except row stale_ until the next pass), expo_(k, r) = exp(eta_(k, r) -
    // shift_[r]) and ref_expo_[r] = exp(-shift_[r]).
    Matrix<T> eta_, expo_;
    Vector<T> shift_, ref_expo_;
    Index stale_ = -1;  // the class row whose mean moved after eta_ was computed, or -1
};

}  // namespace veltor
