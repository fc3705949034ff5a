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
    require(s.warmup_max_depth >= 1, "the warm-up's tree depth must be >= 1");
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
    DensityWork<double> work;       // scratch of the density in double
    DensityWork<float> work_float;  // or in float
    ChainSummary summary;
    double accept_sum = 0;
};

// The joint metric's inverse S = M^{-1} (symmetric), for its product with
// the gradient at every leapfrog step: the upper triangle in float, rows in
// groups of `group` from the group's first column rounded down to a whole
// vector (zeros left of the diagonal), the diagonal halved, so that one pass
// over the triangle adds every entry to the product twice, as S[i, k] g_k to
// row i and as S[i, k] g_i to row k. S is given with float entries (see
// rounded_inverse_metric), so that storing them is exact: digits' 585
// coordinates are 0.7 MB read once per step, which stay in a core's 2 MB L2
// cache beside the rows (0.7 MB); in double the two did not fit, and the
// rows' loads of the logits waited on the L3 cache.
class PackedSymmetric {
public:
    static constexpr int group = 8;

    explicit PackedSymmetric(const Matrix<double>& S) : D_(S.rows()) {
        for (Index i0 = 0; i0 < D_; i0 += group) {
            const Index c0 = i0 / W * W;
            firsts_.push_back(c0);
            starts_.push_back(values_.size());
            for (Index r = 0; r < group; ++r) {
                const Index i = i0 + r;
                for (Index k = c0; k < D_; ++k)
                    values_.push_back(i >= D_ || k < i ? 0.0 : k == i ? 0.5 * S(i, i) : S(i, k));
            }
        }
    }

    // out = S g.
    void times(const double* g, double* out) const {
        std::fill(out, out + D_, 0.0);
        for (size_t at = 0; at < firsts_.size(); ++at) {
            const Index i0 = static_cast<Index>(at) * group, c0 = firsts_[at], length = D_ - c0;
            const float* rows = values_.data() + starts_[at];
            V row_sums[group];
            double g_rows[group];
            for (int r = 0; r < group; ++r) {
                row_sums[r] = V{};
                g_rows[r] = i0 + r < D_ ? g[i0 + r] : 0.0;
            }
            Index k = 0;
            for (; k + W <= length; k += W) {
                const V g_k = lanes::load(g + c0 + k);
                V out_k = lanes::load(out + c0 + k);
#pragma GCC unroll 8
                for (int r = 0; r < group; ++r) {
                    const V entries = lanes::load_wide(rows + r * length + k);
                    row_sums[r] += entries * g_k;
                    out_k += entries * g_rows[r];
                }
                lanes::store(out + c0 + k, out_k);
            }
            double tail[group] = {};
            for (; k < length; ++k)
                for (int r = 0; r < group; ++r) {
                    const double entry = rows[r * length + k];  // exact
                    tail[r] += entry * g[c0 + k];
                    out[c0 + k] += entry * g_rows[r];
                }
            for (int r = 0; r < group && i0 + r < D_; ++r)
                out[i0 + r] += lanes::lane_sum<double>(row_sums[r]) + tail[r];
        }
    }

private:
    using V = lanes::Vec<double>;
    static constexpr Index W = lanes::width<double>;
    Index D_;
    std::vector<float> values_;
    std::vector<size_t> starts_;
    std::vector<Index> firsts_;
};

// The joint metric's inverse M^{-1}: H^{-1} (given whole, read from its upper
// triangle) with its entries rounded to float, so that PackedSymmetric holds it
// exactly (any symmetric positive definite M is a valid metric), and its lower
// Cholesky factor L, M^{-1} = L L^T, from which the momenta are drawn: p =
// L^{-T} z ~ N(0, M) and v = L z. Should the rounding have cost the matrix
// its positive definiteness (a condition number near float's 1 / epsilon),
// its diagonal is raised by the least power of two times 2^-24 of its largest
// entry that restores it.
struct RoundedInverse {
    Matrix<double> inverse, factor;
};

RoundedInverse rounded_inverse_metric(const Matrix<double>& inverse) {
    const Index D = inverse.rows();
    RoundedInverse out;
    out.inverse.resize(D, D);
    for (Index i = 0; i < D; ++i)
        for (Index k = i; k < D; ++k)
            out.inverse(i, k) = out.inverse(k, i) = static_cast<float>(inverse(i, k));
    const Vector<double> diagonal = out.inverse.diagonal();
    double raise = std::ldexp(diagonal.maxCoeff(), -24);
    for (int attempt = 0;; ++attempt) {
        try {
            out.factor = cholesky<double>(out.inverse, "the inverse of the joint Laplace Hessian").L;
            return out;
        } catch (const LinAlgError&) {
            if (attempt == 40) throw;
        }
        for (Index i = 0; i < D; ++i)
            out.inverse(i, i) = static_cast<float>(diagonal[i] + raise);
        raise *= 2.0;
    }
}

struct PosteriorSampler::State {
    SamplingSettings settings;
    Index n, d_aug, m;
    Matrix<double> mean, chol;  // (m, d_aug) and (m d_aug, d_aug)
    // the log posterior, in float (settings.float_density) or in double
    std::unique_ptr<SoftmaxDensity<float>> density_float;
    std::unique_ptr<SoftmaxDensity<double>> density;
    // The joint metric M, M^{-1} = L L^T (rounded_inverse_metric): L and
    // M^{-1}'s packed triangle; without it M^{-1} is the per-class factors'
    // block-diagonal L L^T.
    Matrix<double> factor;
    std::unique_ptr<PackedSymmetric> inverse_metric;
    std::vector<std::unique_ptr<Chain>> chains;
    Matrix<double> draws;

    Index total() const { return settings.warmup + settings.draws_per_chain; }
    Index dimension() const { return m * d_aug; }
    bool joint() const { return inverse_metric != nullptr; }

    // out = M^{-1} g.
    void pull(const Vector<double>& g, Vector<double>& out) const {
        out.resize(g.size());
        if (joint()) {
            inverse_metric->times(g.data(), out.data());
            return;
        }
        for (Index i = 0; i < m; ++i) {
            const auto L = chol.middleRows(i * d_aug, d_aug).triangularView<Eigen::Lower>();
            out.segment(i * d_aug, d_aug).noalias() = L.transpose() * g.segment(i * d_aug, d_aug);
            out.segment(i * d_aug, d_aug) = L * out.segment(i * d_aug, d_aug);
        }
    }
    // p = L^{-T} z ~ N(0, M) and v = M^{-1} p = L z, L the joint factor or
    // the per-class factors.
    void momentum(const Vector<double>& z, Vector<double>& p, Vector<double>& v) const {
        if (joint()) {
            p = factor.transpose().triangularView<Eigen::Upper>().solve(z);
            v.noalias() = factor.triangularView<Eigen::Lower>() * z;
            return;
        }
        p.resize(z.size());
        v.resize(z.size());
        for (Index i = 0; i < m; ++i) {
            const auto L = chol.middleRows(i * d_aug, d_aug).triangularView<Eigen::Lower>();
            p.segment(i * d_aug, d_aug) = L.transpose().solve(z.segment(i * d_aug, d_aug));
            v.segment(i * d_aug, d_aug).noalias() = L * z.segment(i * d_aug, d_aug);
        }
    }

    void start(Chain& chain);
    void iterate(Chain& chain);
};

namespace {

// The posterior over the coefficients, with the sampler's metric, for one
// chain's NUTS.
class ChainTarget : public SamplingTarget {
public:
    ChainTarget(const PosteriorSampler::State& state, Chain& chain) : state_(state), chain_(chain) {}

    void evaluate(PhasePoint& point) override {
        point.grad.resize(point.x.size());
        point.log_density =
            state_.density_float
                ? state_.density_float->value_and_gradient(point.x.data(), point.grad.data(),
                                                           chain_.work_float)
                : state_.density->value_and_gradient(point.x.data(), point.grad.data(),
                                                     chain_.work);
        state_.pull(point.grad, point.pulled);
    }

    void momentum(const Vector<double>& z, PhasePoint& point) override {
        state_.momentum(z, point.p, point.v);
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
    ChainTarget target(*this, chain);
    PhasePoint point;
    point.x = Eigen::Map<const Vector<double>>(mean.data(), D);
    if (!settings.start_at_mean) {  // mean + A z, a draw of N(mean, M^{-1})
        Vector<double> z(D);
        standard_normal<double>(start_key, 0, D, z.data());
        momentum(z, point.p, point.v);
        point.x += point.v;
    }
    target.evaluate(point);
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
    ChainTarget target(*this, chain);
    const int depth =
        warming ? std::min(settings.max_depth, settings.warmup_max_depth) : settings.max_depth;
    const NutsStep step = nuts_transition(target, chain.point, chain.step_size, depth, key);
    if (warming) {
        chain.summary.warmup_leapfrog_steps += step.leapfrog_steps;
        chain.step_size = chain.adaptation->update(step.accept_stat);
        if (chain.done + 1 == settings.warmup) chain.step_size = chain.adaptation->final_step();
    } else {
        chain.summary.leapfrog_steps += step.leapfrog_steps;
        chain.summary.divergences += step.divergent ? 1 : 0;
        chain.accept_sum += step.accept_stat;
        draws.row(chain.index * settings.draws_per_chain + chain.done - settings.warmup) =
            chain.point.x.transpose();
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
        // A = R^{-T}: R^T A = I, A upper triangular; then H^{-1} = A A^T, a
        // panel of columns between interruption points
        Matrix<double> A = Matrix<double>::Identity(stacked, stacked);
        for (Index c0 = 0; c0 < stacked; c0 += 256) {
            interruption_point();
            auto panel = A.middleCols(c0, std::min<Index>(256, stacked - c0));
            R.transpose().triangularView<Eigen::Upper>().solveInPlace(panel);
        }
        R.resize(0, 0);
        Matrix<double> inverse(stacked, stacked);
        for (Index c0 = 0; c0 < stacked; c0 += 256) {
            interruption_point();
            const Index width = std::min<Index>(256, stacked - c0);
            inverse.middleCols(c0, width).noalias() =
                A.triangularView<Eigen::Upper>() * A.middleRows(c0, width).transpose();
        }
        A.resize(0, 0);
        RoundedInverse rounded = rounded_inverse_metric(inverse);
        s.factor = std::move(rounded.factor);
        s.inverse_metric = std::make_unique<PackedSymmetric>(rounded.inverse);
    }
    if (settings.float_density)
        s.density_float = std::make_unique<SoftmaxDensity<float>>(
            X_copy, label_row, w, Matrix<double>(prior_mean), std::move(prec));
    else
        s.density = std::make_unique<SoftmaxDensity<double>>(
            X_copy, label_row, w, Matrix<double>(prior_mean), std::move(prec));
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
    bytes += chains * (64.0 * D + 8.0 * D + 256.0 * static_cast<double>(m)) * 8.0;
    if (settings.joint_metric)  // H^{-1}, rounded, its factor and packed triangle; the Hessian's row terms
        bytes += 3.6 * D * D * 8.0 + rows * (d_aug + static_cast<double>(m)) * 8.0;
    return bytes;
}

}  // namespace veltor
