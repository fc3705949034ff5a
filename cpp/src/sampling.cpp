#include "veltor/sampling.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "lanes.hpp"
#include "linalg.hpp"
#include "nuts.hpp"
#include "parallel.hpp"
#include "softmax_density.hpp"
#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/laplace.hpp"

namespace veltor {

namespace {

constexpr Index max_chains = 1 << 16;
constexpr int max_tree_depth = 30;

void check_settings(const SamplingSettings& s) {
    require(s.chains >= 1 && s.chains <= max_chains, [&] {
        return "n_chains must be in [1, " + std::to_string(max_chains) + "], got " +
               std::to_string(s.chains);
    });
    require(s.warmup >= 0, [&] { return "warmup must be >= 0, got " + std::to_string(s.warmup); });
    require(s.draws_per_chain >= 1, [&] {
        return "the draws per chain must be >= 1, got " + std::to_string(s.draws_per_chain);
    });
    require(s.warmup <= std::numeric_limits<Index>::max() / 2 &&
                s.draws_per_chain <= std::numeric_limits<Index>::max() / 2,
            "warmup and draws are too many iterations");
    require(s.target_accept > 0.0 && s.target_accept < 1.0,
            "the target acceptance must be in (0, 1)");
    require(s.max_depth >= 1 && s.max_depth <= max_tree_depth, [&] {
        return "max_depth must be in [1, " + std::to_string(max_tree_depth) + "], got " +
               std::to_string(s.max_depth);
    });
}

}  // namespace

struct Chain {
    Index index;
    Key key;
    Index done = 0;
    bool started = false;
    PhasePoint point;
    double step_size = 0;
    std::unique_ptr<DualAveraging> adaptation;
    DensityWork work;
    Vector<double> beta, gradient;  // the chain's scratch for the whitening
    ChainSummary summary;
    double accept_sum = 0;
};

// The joint metric's whitening A = R^{-T} (upper triangular, A A^T = H^{-1})
// with its rows packed in float32: row i holds A[i, i .. D-1]. Any fixed A
// whitens exactly (the sampler stays exact: beta = mean + A u is a linear
// map whatever its entries), and in float32 the triangle of digits' 585
// coordinates (685 KB) stays in a core's L2 cache, where the two products
// of every leapfrog step read it; the products sum in double.
class PackedUpper {
public:
    explicit PackedUpper(const Matrix<double>& A) : D_(A.rows()) {
        values_.resize(static_cast<size_t>(D_ * (D_ + 1) / 2));
        starts_.resize(static_cast<size_t>(D_));
        size_t at = 0;
        for (Index i = 0; i < D_; ++i) {
            starts_[static_cast<size_t>(i)] = at;
            for (Index k = i; k < D_; ++k) values_[at++] = static_cast<float>(A(i, k));
        }
    }

    // out += A u.
    void add_times(const double* u, double* out) const {
        using V = lanes::Vec<double>;
        constexpr Index W = lanes::width<double>;
        for (Index i = 0; i < D_; ++i) {
            const float* row = values_.data() + starts_[static_cast<size_t>(i)] - i;  // row[k], k >= i
            V acc = V{};
            Index k = i;
            for (; k + W <= D_; k += W) acc += lanes::load_wide<float>(row + k) * lanes::load(u + k);
            double sum = lanes::lane_sum<double>(acc);
            for (; k < D_; ++k) sum += static_cast<double>(row[k]) * u[k];
            out[i] += sum;
        }
    }

    // out = A^T g.
    void transpose_times(const double* g, double* out) const {
        constexpr Index W = lanes::width<double>;
        std::fill(out, out + D_, 0.0);
        for (Index i = 0; i < D_; ++i) {
            const float* row = values_.data() + starts_[static_cast<size_t>(i)] - i;
            const double gi = g[i];
            Index k = i;
            for (; k + W <= D_; k += W)
                lanes::store(out + k, lanes::load(out + k) + lanes::load_wide<float>(row + k) * gi);
            for (; k < D_; ++k) out[k] += static_cast<double>(row[k]) * gi;
        }
    }

private:
    Index D_;
    std::vector<float> values_;
    std::vector<size_t> starts_;
};

struct PosteriorSampler::State {
    SamplingSettings settings;
    Index n, d_aug, m;
    Matrix<double> mean, chol;              // (m, d_aug) and (m d_aug, d_aug)
    std::unique_ptr<SoftmaxDensity> density;
    std::unique_ptr<PackedUpper> whitening;  // the joint metric's, else the per-class factors
    std::vector<std::unique_ptr<Chain>> chains;
    Matrix<double> draws;

    Index total() const { return settings.warmup + settings.draws_per_chain; }
    Index dimension() const { return m * d_aug; }

    // beta = mean + A u.
    void to_beta(const Vector<double>& u, Vector<double>& beta) const {
        beta = Eigen::Map<const Vector<double>>(mean.data(), dimension());
        if (whitening) {
            whitening->add_times(u.data(), beta.data());
            return;
        }
        for (Index i = 0; i < m; ++i)
            beta.segment(i * d_aug, d_aug).noalias() +=
                chol.middleRows(i * d_aug, d_aug).triangularView<Eigen::Lower>() *
                u.segment(i * d_aug, d_aug);
    }
    // grad_u = A^T grad_beta.
    void to_whitened_gradient(const Vector<double>& grad_beta, Vector<double>& grad) const {
        grad.resize(grad_beta.size());
        if (whitening) {
            whitening->transpose_times(grad_beta.data(), grad.data());
            return;
        }
        for (Index i = 0; i < m; ++i)
            grad.segment(i * d_aug, d_aug).noalias() =
                chol.middleRows(i * d_aug, d_aug).transpose().triangularView<Eigen::Upper>() *
                grad_beta.segment(i * d_aug, d_aug);
    }

    void start(Chain& chain);
    void iterate(Chain& chain);
};

namespace {

// The posterior in whitened coordinates for one chain's NUTS.
class ChainDensity : public WhitenedDensity {
public:
    ChainDensity(const PosteriorSampler::State& state, Chain& chain)
        : state_(state), chain_(chain) {}

    double value_and_gradient(const Vector<double>& u, Vector<double>& grad) override {
        state_.to_beta(u, chain_.beta);
        chain_.gradient.resize(u.size());
        const double value = state_.density->value_and_gradient(
            chain_.beta.data(), chain_.gradient.data(), chain_.work);
        state_.to_whitened_gradient(chain_.gradient, grad);
        return value;
    }

private:
    const PosteriorSampler::State& state_;
    Chain& chain_;
};

}  // namespace

void PosteriorSampler::State::start(Chain& chain) {
    // split 0 of a chain's key starts it; iteration t uses split t + 1
    const Key start_key = split_key(chain.key, 0);
    const Index D = dimension();
    Vector<double> u = Vector<double>::Zero(D);
    if (!settings.start_at_mean) standard_normal<double>(start_key, 0, D, u.data());
    ChainDensity target(*this, chain);
    PhasePoint point;
    point.log_density = target.value_and_gradient(u, point.grad);
    point.u = std::move(u);
    require(std::isfinite(point.log_density),
            "the log posterior is not finite where the chain starts");
    const double step = initial_step_size(target, point, 1.0, split_key(start_key, 1));
    chain.point = std::move(point);
    chain.step_size = step;
    chain.adaptation = std::make_unique<DualAveraging>(step, settings.target_accept);
    chain.started = true;
}

void PosteriorSampler::State::iterate(Chain& chain) {
    const Key key = split_key(chain.key, static_cast<std::uint64_t>(chain.done) + 1);
    const bool warming = chain.done < settings.warmup;
    ChainDensity target(*this, chain);
    const NutsStep step =
        nuts_transition(target, chain.point, chain.step_size, settings.max_depth, key);
    if (warming) {
        chain.summary.warmup_leapfrog_steps += step.leapfrog_steps;
        chain.step_size = chain.adaptation->update(step.accept_stat);
        if (chain.done + 1 == settings.warmup) chain.step_size = chain.adaptation->final_step();
    } else {
        chain.summary.leapfrog_steps += step.leapfrog_steps;
        chain.summary.divergences += step.divergent ? 1 : 0;
        chain.accept_sum += step.accept_stat;
    }
    if (!warming) {
        to_beta(chain.point.u, chain.beta);
        draws.row(chain.index * settings.draws_per_chain + chain.done - settings.warmup) =
            chain.beta.transpose();
    }
    ++chain.done;
}

PosteriorSampler::PosteriorSampler(const ConstMatrixMap<double>& X,
                                   std::vector<std::int64_t> labels, std::vector<double> weights,
                                   const ClassLayout& layout,
                                   const ConstMatrixMap<double>& prior_mean,
                                   const ConstMatrixMap<double>& prior_prec,
                                   const ConstMatrixMap<double>& mean,
                                   const ConstMatrixMap<double>& chol, Key key,
                                   const SamplingSettings& settings)
    : state_(std::make_unique<State>()) {
    State& s = *state_;
    check_settings(settings);
    s.settings = settings;
    const Index n = X.rows(), d = X.cols(), d_aug = d + 1, m = layout.count;
    s.n = n;
    s.d_aug = d_aug;
    s.m = m;
    require(n >= 1, "X needs at least one row");
    require(m >= 1, "the model needs at least one non-reference class");
    require(layout.count == layout.n_classes - 1, "every class but the reference needs a class row");
    require(static_cast<Index>(labels.size()) == n, [&] {
        return "X has " + std::to_string(n) + " rows but the labels have " +
               std::to_string(labels.size());
    });
    require(weights.empty() || static_cast<Index>(weights.size()) == n, [&] {
        return "X has " + std::to_string(n) + " rows but the weights have " +
               std::to_string(weights.size());
    });
    const auto shape_error = [&](const char* name, Index rows, Index cols, Index want_rows) {
        return std::string(name) + " must have " + std::to_string(want_rows) + " x " +
               std::to_string(d_aug) + " entries for " + std::to_string(m) +
               " class rows of " + std::to_string(d_aug) + " coefficients, got " +
               std::to_string(rows) + " x " + std::to_string(cols);
    };
    const Index stacked = checked_product(m, d_aug);
    require(prior_mean.rows() == m && prior_mean.cols() == d_aug,
            [&] { return shape_error("prior_mean", prior_mean.rows(), prior_mean.cols(), m); });
    require(prior_prec.rows() == stacked && prior_prec.cols() == d_aug, [&] {
        return shape_error("prior_prec", prior_prec.rows(), prior_prec.cols(), stacked);
    });
    require(mean.rows() == m && mean.cols() == d_aug,
            [&] { return shape_error("mean", mean.rows(), mean.cols(), m); });
    require(chol.rows() == stacked && chol.cols() == d_aug,
            [&] { return shape_error("cov_chol", chol.rows(), chol.cols(), stacked); });
    checked_product(checked_product(settings.chains, settings.draws_per_chain), stacked);

    // labels in range, weights finite and non-negative
    std::vector<Index> class_row(static_cast<size_t>(layout.n_classes), -1);
    for (Index i = 0; i < m; ++i) class_row[static_cast<size_t>(layout.non_ref[i])] = i;
    std::vector<Index> label_row(static_cast<size_t>(n));
    for (Index r = 0; r < n; ++r) {
        const std::int64_t y = labels[static_cast<size_t>(r)];
        require(y >= 0 && y < layout.n_classes, [&] {
            return "labels must be in [0, " + std::to_string(layout.n_classes) + "), row " +
                   std::to_string(r) + " has " + std::to_string(y);
        });
        label_row[static_cast<size_t>(r)] = class_row[static_cast<size_t>(y)];
    }
    for (const double w : weights)
        require(std::isfinite(w) && w >= 0.0, "weights must be finite and non-negative");
    require(prior_mean.allFinite() && prior_prec.allFinite(),
            "the prior means and precisions must be finite");
    check_posterior_values<double>(mean, chol.data());

    // the prior's blocks made symmetric from their lower triangles, and checked
    Matrix<double> prec(stacked, d_aug);
    for (Index i = 0; i < m; ++i) {
        auto block = prec.middleRows(i * d_aug, d_aug);
        const auto given = prior_prec.middleRows(i * d_aug, d_aug);
        block = given.triangularView<Eigen::Lower>();
        block.triangularView<Eigen::StrictlyUpper>() = given.transpose();
        cholesky<double>(block, "the prior precision of class row " + std::to_string(i));
    }
    Vector<double> w = weights.empty() ? Vector<double>::Ones(n)
                                       : Vector<double>(Eigen::Map<const Vector<double>>(
                                             weights.data(), n));
    s.mean = mean;
    s.chol = chol;

    Matrix<double> X_copy = X;
    require(X_copy.allFinite(), "X must contain only finite values");
    const ConstMatrixMap<double> X_checked(X_copy.data(), n, d);
    if (settings.joint_metric) {
        // the joint Laplace Hessian at the mean, from the checked copy
        const LaplaceInputs<double> inputs{X_checked,
                                           ConstMatrixMap<double>(s.mean.data(), m, d_aug),
                                           weights.empty() ? nullptr : w.data(),
                                           prec.data()};
        Matrix<double> H = laplace_hessian<double>(inputs, true);
        Matrix<double> R = cholesky<double>(H, "the joint Laplace Hessian at the mean").L;
        H.resize(0, 0);
        // A = R^{-T}: R^T A = I, A upper triangular
        Matrix<double> A = Matrix<double>::Identity(stacked, stacked);
        for (Index c0 = 0; c0 < stacked; c0 += 256) {  // a panel between interruption points
            interruption_point();
            auto panel = A.middleCols(c0, std::min<Index>(256, stacked - c0));
            R.transpose().triangularView<Eigen::Upper>().solveInPlace(panel);
        }
        s.whitening = std::make_unique<PackedUpper>(A);
    }
    s.density = std::make_unique<SoftmaxDensity>(X_copy, label_row, w,
                                                 Matrix<double>(prior_mean), std::move(prec));
    s.draws.setZero(checked_product(settings.chains, settings.draws_per_chain), stacked);
    for (Index c = 0; c < settings.chains; ++c) {
        auto chain = std::make_unique<Chain>();
        chain->index = c;
        chain->key = split_key(key, static_cast<std::uint64_t>(c));
        s.chains.push_back(std::move(chain));
    }
}

PosteriorSampler::~PosteriorSampler() = default;

Index PosteriorSampler::run(Index iterations) {
    require(iterations >= 0, "iterations must be >= 0");
    State& s = *state_;
    const Index target = std::min(s.total(), iterations_done() + std::min(iterations, s.total()));
    parallel_for(s.settings.chains, [&](Index c) {
        Chain& chain = *s.chains[static_cast<size_t>(c)];
        if (!chain.started && chain.done < target) s.start(chain);
        while (chain.done < target) s.iterate(chain);
        const Index kept = chain.done - s.settings.warmup;
        chain.summary.step_size = chain.step_size;
        chain.summary.mean_accept = kept > 0 ? chain.accept_sum / static_cast<double>(kept) : 0.0;
    });
    return s.total() - iterations_done();
}

Index PosteriorSampler::iterations_done() const {
    Index done = state_->total();
    for (const auto& chain : state_->chains) done = std::min(done, chain->done);
    return done;
}

Index PosteriorSampler::iterations_total() const { return state_->total(); }

const Matrix<double>& PosteriorSampler::draws() const { return state_->draws; }

std::vector<ChainSummary> PosteriorSampler::summaries() const {
    std::vector<ChainSummary> out;
    for (const auto& chain : state_->chains) out.push_back(chain->summary);
    return out;
}

std::unique_lock<std::mutex> PosteriorSampler::exclusive() {
    std::unique_lock<std::mutex> lock(busy_, std::try_to_lock);
    if (!lock.owns_lock())
        throw std::runtime_error("this sampler is in use by another thread");
    return lock;
}

double sampling_bytes(Index n, Index d, Index m, const SamplingSettings& settings) {
    const double rows = static_cast<double>(n), d_aug = static_cast<double>(d) + 1.0;
    const double D = static_cast<double>(m) * d_aug;
    const double chains = static_cast<double>(settings.chains);
    double bytes = chains * static_cast<double>(settings.draws_per_chain) * D * 8.0;  // draws
    bytes += 3.0 * static_cast<double>(m) * d_aug * d_aug * 8.0;  // prior, factors, mean
    bytes += 2.0 * rows * d_aug * 8.0;   // the rows, and a copy for the metric
    // per chain: the trajectories' states (a few per depth), the density's scratch
    bytes += chains * (40.0 * D + 8.0 * D + 256.0 * static_cast<double>(m)) * 8.0;
    if (settings.joint_metric)  // the Hessian, its factor and A; the Hessian's row terms
        bytes += 3.0 * D * D * 8.0 + rows * (d_aug + static_cast<double>(m)) * 8.0;
    return bytes;
}

}  // namespace veltor
