#include "veltor/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "lanes.hpp"
#include "pg_statistics.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/linalg.hpp"
#include "veltor/parallel.hpp"
#include "veltor/pg.hpp"

namespace veltor {

namespace {

// Logits of the current means of every class, stored class-major:
// eta(k, r) = X_aug.row(r) . beta_mean.row(k). Row pieces (each worth a
// thread) in parallel; every value is computed alone, so neither the pieces
// nor the thread count change any.
template <class T>
void all_logits(const RowBlocks<T>& X_aug, const Matrix<T>& beta_mean, Matrix<T>& eta) {
    const Index B = RowBlocks<T>::block_rows, d = X_aug.features();
    const double block_work = static_cast<double>(B) * d * beta_mean.rows();
    const RowPartition partition(X_aug.rows(), pieces_for(X_aug.blocks(), block_work), B);
    parallel_for(partition.pieces, [&](Index piece) {
        for (Index r0 = partition.begin(piece); r0 < partition.end(piece); r0 += B)
            eta.middleCols(r0, B).noalias() = beta_mean * X_aug.block(r0 / B).topRows(d);
    });
}

// Inverse of L L^T from the factor alone (no new factorisation). Only the
// lower triangle of L is read.
template <class T>
Matrix<T> precision_from_factor(const Eigen::Ref<const Matrix<T>>& L) {
    const auto diagonal = L.diagonal();
    if (!diagonal.allFinite() || (diagonal.array() == T(0)).any())
        throw LinAlgError("the stored Cholesky factor is singular or not finite");
    return inverse_from_factor<T>(L);
}

template <class T>
Index padded_rows(const RowBlocks<T>& X) {
    return checked_product(X.blocks(), RowBlocks<T>::block_rows);
}

template <class T>
class Sweeper {
public:
    Sweeper(const RowBlocks<T>& X_aug, const std::int64_t* labels,
            const std::int64_t* non_ref, const SweepSettings<T>& settings,
            SweepState<T>& state)
        : X_aug_(X_aug),
          labels_(labels),
          non_ref_(non_ref),
          settings_(settings),
          state_(state),
          d_(X_aug.features()),
          m_(state.beta_mean.rows()),
          eta_(Matrix<T>::Zero(m_, padded_rows(X_aug))),
          expo_(Matrix<T>::Zero(m_, padded_rows(X_aug))),
          shift_(Vector<T>::Zero(padded_rows(X_aug))),
          ref_expo_(Vector<T>::Ones(padded_rows(X_aug))) {
        all_logits<T>(X_aug_, state_.beta_mean, eta_);
    }

    void class_step(Index i) {
        auto slice = state_.beta_cov.middleRows(i * d_, d_);

        // S: the covariance that sets the Polya-Gamma parameter (and is damped).
        const Matrix<T> S = state_.form == CovarianceForm::covariance
                                ? Matrix<T>(slice)
                                : covariance_from_factor<T>(slice);

        ClassPrior<T> state_prior;
        const ClassPrior<T>* prior = &settings_.fixed_prior;
        if (settings_.prior_source == PriorSource::current_state) {
            state_prior.mean = state_.beta_mean.row(i).transpose();
            if (state_.form == CovarianceForm::cholesky_factor)
                state_prior.prec = precision_from_factor<T>(slice);
            else
                state_prior.prec = inverse_from_factor<T>(cholesky<T>(S, "covariance").L);
            prior = &state_prior;
        }

        // The same pass refreshes the logits of the class moved last (row
        // stale_ of eta_ is out of date), block by block before their use.
        const T* stale_mean = stale_ >= 0 ? state_.beta_mean.row(stale_).data() : nullptr;
        T* stale_logits = stale_ >= 0 ? eta_.row(stale_).data() : nullptr;
        const PgStatistics<T> stats = accumulate_pg_statistics<T>(
            X_aug_, S, stale_mean, stale_logits,
            [&](Index r0, Index rows, PgRowTerms<T> terms) { fill_rows(i, r0, rows, terms); },
            backward_);
        // Alternate the direction: the next pass starts on the rows this one
        // ended with, which are still in the cache.
        backward_ = !backward_;
        const Gaussian<T> posterior = pg_posterior<T>(prior->mean, prior->prec, stats);

        // Damping: a convex combination of the old and the new value.
        const T alpha = settings_.alpha;
        const T keep = T(1) - alpha;
        auto mean = state_.beta_mean.row(i);
        mean = keep * mean + alpha * posterior.mean.transpose();
        const Matrix<T> S_damped = keep * S + alpha * posterior.cov;
        if (state_.form == CovarianceForm::covariance)
            slice = S_damped;
        else
            slice = cholesky<T>(S_damped, "damped covariance").L;

        // Row i of eta is now stale; the next class step's pass refreshes it.
        stale_ = i;
    }

private:
    // Row terms of the step of row i: offset logZ_minus, psi_mean = eta_i - offset,
    // kappa = z - 1/2 with z = 1 where the label is class non_ref[i]. Works on
    // the whole block (eta_ is padded to whole blocks) with each class's logits
    // of the block contiguous, so exp and log run vectorised.
    void fill_rows(Index i, Index r0, Index rows, PgRowTerms<T> terms) {
        using Column = BlockColumn<T>;

        const T one(1);
        const T half = one / (one + one);
        const T eps = machine_eps<T>();
        const auto logits = [&](Index k) {
            return Eigen::Map<const Column>(eta_.row(k).data() + r0);
        };

        // log-sum-exp over the m logits and the reference logit 0:
        //   logZ = shift + log(sum_k exp(eta_k - shift) + exp(-shift)),
        // one register of rows at a time, from the shifted exponentials kept
        // between steps (expo_, ref_expo_ with their shift_). Only the class
        // moved last has new logits, so only its exponential is recomputed.
        // A register of rows is shifted afresh by its rows' maximum logit (a
        // NaN logit is skipped by the maximum but reaches the sum) on the first
        // step, and when a logit has risen more than `drift` above the shift or
        // the sum has fallen below exp(-drift), so that the terms stay far from
        // overflow and underflow.
        //
        // The offset is logZ_minus = logZ + log(max(1 - p_i, eps)) with
        // p_i = exp(eta_i - logZ). Since 1 - p_i = rest / sum, where rest is
        // the sum without class i's term, it is shift + log(rest): one log,
        // and no cancellation. Where a row's p_i exceeds 1 - 1/1024, though,
        // the register keeps the formula as written, from the maximum shift:
        // there 1 - p_i loses its digits to cancellation and the eps floor
        // may act, and the result is exactly that of a fresh computation.
        using V = lanes::Vec<T>;
        constexpr Index W = lanes::width<T>;
        const Index stride = eta_.cols();
        const T drift(16);
        const T near_one_share = T(1) / T(1024);  // rest / sum below this: p_i > 1 - 1/1024
        const auto reshift = [&](Index c0) {
            const T* eta = eta_.data() + r0 + c0;
            T* expo = expo_.data() + r0 + c0;
            V top{};
            for (Index k = 0; k < m_; ++k)
                top = lanes::max_skipping_nan<T>(top, lanes::load(eta + k * stride));
            for (Index k = 0; k < m_; ++k)
                lanes::store(expo + k * stride, lanes::exp<T>(lanes::load(eta + k * stride) - top));
            lanes::store(ref_expo_.data() + r0 + c0, lanes::exp<T>(-top));
            lanes::store(shift_.data() + r0 + c0, top);
        };
        // The sum of all the terms (classes in order, then the reference) and
        // the rest without class i's.
        const auto sum_terms = [&](Index c0, V& sum, V& others) {
            const T* expo = expo_.data() + r0 + c0;
            sum = V{};
            others = V{};
            for (Index k = 0; k < m_; ++k) {
                const V term = lanes::load(expo + k * stride);
                sum += term;
                if (k != i) others += term;
            }
            const V ref = lanes::load(ref_expo_.data() + r0 + c0);
            sum += ref;
            others += ref;
        };
        // Registers past the block's rows (a short last block) hold padding
        // rows only: they are left out, and their terms come out finite.
        const Index used = round_up(rows, W);
        Column rest;
        rest.tail(Column::RowsAtCompileTime - used).setOnes();
        bool near_one[Column::RowsAtCompileTime / W];
        for (Index c0 = 0; c0 < used; c0 += W) {
            bool fresh = stale_ < 0;
            V sum, others;
            if (!fresh) {
                const V rise = lanes::load(eta_.data() + stale_ * stride + r0 + c0) -
                               lanes::load(shift_.data() + r0 + c0);
                lanes::store(expo_.data() + stale_ * stride + r0 + c0, lanes::exp<T>(rise));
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
        const auto shift = Eigen::Map<const Column>(shift_.data() + r0);
        Column logZ_minus = rest.log() + shift;
        for (Index c0 = 0; c0 < used; c0 += W) {
            if (!near_one[c0 / W]) continue;
            // Here logZ_minus holds logZ.
            using Segment = Eigen::Array<T, W, 1>;
            auto logZ = logZ_minus.template segment<W>(c0);
            Segment p = logits(i).template segment<W>(c0) - logZ;  // p = P(class i)
            lanes::exp_in_place(p.data(), W);
            const Segment rest_share = one - p;
            logZ += rest_share.template max<Eigen::PropagateNaN>(eps).log();
        }
        Eigen::Map<Column>(terms.offset) = logZ_minus;
        Eigen::Map<Column>(terms.psi_mean) = logits(i) - logZ_minus;
        const std::int64_t target = non_ref_[i];
        for (Index j = 0; j < rows; ++j)
            terms.kappa[j] = (labels_[r0 + j] == target ? one : T(0)) - half;
    }

    const RowBlocks<T>& X_aug_;
    const std::int64_t* labels_;
    const std::int64_t* non_ref_;
    const SweepSettings<T>& settings_;
    SweepState<T>& state_;
    const Index d_;
    const Index m_;
    // Per row, padded to whole blocks: eta_(k, r) = x_r . beta_mean.row(k) (except
    // row stale_), and the shifted exponentials of fill_rows with their shift.
    Matrix<T> eta_, expo_;
    Vector<T> shift_, ref_expo_;
    Index stale_ = -1;  // the class row whose mean moved after eta_ was computed, or -1
    bool backward_ = false;  // direction of the next pass over the rows
};

}  // namespace

template <class T>
void run_sweeps(const RowBlocks<T>& X_aug, const std::int64_t* labels, Index n_labels,
                const std::int64_t* non_ref, Index m, const SweepSettings<T>& settings,
                SweepState<T>& state) {
    const Index n = X_aug.rows();
    const Index d = X_aug.features();
    const auto x_aug = [&] { return "X_aug has shape " + shape_text(n, d); };
    require(n_labels == n,
            [&] { return x_aug() + " but the labels have shape " + shape_text(n_labels); });
    require(state.beta_mean.rows() == m && state.beta_mean.cols() == d, [&] {
        return x_aug() + " and " + std::to_string(m) + " classes, but beta_mean has shape " +
               shape_text(state.beta_mean.rows(), state.beta_mean.cols());
    });
    require(state.beta_cov.rows() == checked_product(m, d) && state.beta_cov.cols() == d, [&] {
        return x_aug() + " and " + std::to_string(m) + " classes, but the covariance stack has " +
               std::to_string(state.beta_cov.rows()) + " x " +
               std::to_string(state.beta_cov.cols()) + " entries";
    });
    if (settings.prior_source == PriorSource::fixed)
        require(settings.fixed_prior.mean.size() == d && settings.fixed_prior.prec.rows() == d &&
                    settings.fixed_prior.prec.cols() == d,
                [&] {
                    return x_aug() + " but the prior has size " +
                           std::to_string(settings.fixed_prior.mean.size());
                });
    // alpha = 0 is allowed: a learning rate in (0, 1] can round to 0 in float32.
    require(settings.alpha >= T(0) && settings.alpha <= T(1), "learning_rate must be in (0, 1]");
    require(settings.num_steps >= 0, "num_steps must be >= 0");
    checked_product(n, m);

    // One team of threads for all the class steps' passes, as many as the
    // passes have pieces of rows (none but the calling thread for one piece).
    ThreadTeam team(threads_for(sweep_pieces<T>(n, d)));
    TeamScope scope(team);
    Sweeper<T> sweeper(X_aug, labels, non_ref, settings, state);
    for (Index step = 0; step < settings.num_steps; ++step) {
        for (Index i = 0; i < m; ++i) {
            interruption_point();
            try {
                sweeper.class_step(i);
            } catch (const LinAlgError& e) {
                throw LinAlgError("class " + std::to_string(non_ref[i]) + ", sweep " +
                                  std::to_string(step + 1) + ": " + e.what());
            }
        }
    }
}

template <class T>
double sweep_bytes(Index n, Index d_aug, Index m) {
    const double rows = static_cast<double>((n + RowBlocks<T>::block_rows - 1) /
                                            RowBlocks<T>::block_rows * RowBlocks<T>::block_rows);
    const double square = static_cast<double>(d_aug) * static_cast<double>(d_aug);
    const RowPartition partition = statistics_partition<T>(n, d_aug);
    // eta_, expo_ (m x rows), shift_, ref_expo_; a class step's d_aug x d_aug
    // matrices (S, the prior's precision and its solves, the posterior's
    // precision, factor, covariance and mean, the damped covariance and its
    // factor); the statistics pass.
    return (2.0 * static_cast<double>(m) + 2.0) * rows * sizeof(T) + 12.0 * square * sizeof(T) +
           statistics_bytes<T>(n, d_aug, threads_for(partition.pieces));
}

template void run_sweeps<float>(const RowBlocks<float>&, const std::int64_t*, Index,
                                const std::int64_t*, Index, const SweepSettings<float>&,
                                SweepState<float>&);
template void run_sweeps<double>(const RowBlocks<double>&, const std::int64_t*, Index,
                                 const std::int64_t*, Index, const SweepSettings<double>&,
                                 SweepState<double>&);
template <class T>
Index sweep_pieces(Index n, Index d_aug) {
    return statistics_partition<T>(n, d_aug).pieces;
}

template double sweep_bytes<float>(Index, Index, Index);
template Index sweep_pieces<float>(Index, Index);
template Index sweep_pieces<double>(Index, Index);
template double sweep_bytes<double>(Index, Index, Index);

}  // namespace veltor
