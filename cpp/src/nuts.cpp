#include "nuts.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "veltor/interrupt.hpp"

namespace veltor {

namespace {

constexpr double max_energy_error = 1000.0;

double log_add(double a, double b) {
    const double top = a > b ? a : b;
    if (top == -std::numeric_limits<double>::infinity()) return top;
    return top + std::log1p(std::exp(-std::fabs(a - b)));
}

double hamiltonian(const PhasePoint& z) {
    const double H = -z.log_density + 0.5 * z.p.dot(z.v);
    return std::isnan(H) ? std::numeric_limits<double>::infinity() : H;
}

// One leapfrog step of signed length eps from `from`: the velocity follows
// the momentum's half steps through M^{-1} times the gradients.
PhasePoint leapfrog(SamplingTarget& target, const PhasePoint& from, double eps) {
    interruption_point();
    PhasePoint to;
    to.p = from.p + (0.5 * eps) * from.grad;
    to.v = from.v + (0.5 * eps) * from.pulled;
    to.x = from.x + eps * to.v;
    target.evaluate(to);
    to.p += (0.5 * eps) * to.grad;
    to.v += (0.5 * eps) * to.pulled;
    return to;
}

// Both ends' velocities see rho pointing forwards: no U-turn.
bool no_u_turn(const Vector<double>& v_a, const Vector<double>& v_b, const Vector<double>& rho) {
    return rho.dot(v_a) > 0 && rho.dot(v_b) > 0;
}

// A trajectory built away from the existing one: the momentum and velocity
// of its first state, next to it, `last` at its outer end (the state to
// extend from), the sum of its momenta and the state drawn from it.
struct Subtree {
    Vector<double> p_first, v_first;
    PhasePoint last;
    Vector<double> rho;
    PhasePoint proposal;
    double log_weight = 0;
};

class TreeBuilder {
public:
    TreeBuilder(SamplingTarget& target, double H0, ScalarStream& stream)
        : target_(target), H0_(H0), stream_(stream) {}

    // Subtree of 2^depth steps from `from`; false when it turned or diverged.
    bool build(int depth, const PhasePoint& from, double eps, Subtree& out) {
        if (depth == 0) {
            out.last = leapfrog(target_, from, eps);
            ++steps;
            const double H = hamiltonian(out.last);
            if (!(H - H0_ <= max_energy_error)) {
                divergent = true;
                return false;
            }
            out.log_weight = H0_ - H;
            accept_sum += out.log_weight > 0 ? 1.0 : std::exp(out.log_weight);
            out.p_first = out.last.p;
            out.v_first = out.last.v;
            out.rho = out.last.p;
            out.proposal = out.last;
            return true;
        }
        Subtree inner;
        if (!build(depth - 1, from, eps, inner)) return false;
        Subtree outer;
        if (!build(depth - 1, inner.last, eps, outer)) return false;
        out.log_weight = log_add(inner.log_weight, outer.log_weight);
        // within a subtree, a state in proportion to its weight
        const bool take_outer = stream_.uniform() < std::exp(outer.log_weight - out.log_weight);
        out.proposal = std::move(take_outer ? outer.proposal : inner.proposal);
        out.rho = inner.rho + outer.rho;
        const bool go_on = no_u_turn(inner.v_first, outer.last.v, out.rho) &&
                           no_u_turn(inner.v_first, outer.v_first, inner.rho + outer.p_first) &&
                           no_u_turn(inner.last.v, outer.last.v, outer.rho + inner.last.p);
        out.p_first = std::move(inner.p_first);
        out.v_first = std::move(inner.v_first);
        out.last = std::move(outer.last);
        return go_on;
    }

    Index steps = 0;
    double accept_sum = 0;
    bool divergent = false;

private:
    SamplingTarget& target_;
    double H0_;
    ScalarStream& stream_;
};

}  // namespace

NutsStep nuts_transition(SamplingTarget& target, PhasePoint& point, double step_size,
                         int max_depth, Key key) {
    const Index D = point.x.size();
    ScalarStream stream(key, 0);
    PhasePoint start = point;
    Vector<double> z(D);
    standard_normal<double>(key, 0, D, z.data());
    target.momentum(z, start);
    const double H0 = hamiltonian(start);

    // The trajectory's two ends (backwards in time, forwards), the momentum
    // sum and the state drawn so far.
    PhasePoint ends[2] = {start, start};
    Vector<double> rho = start.p;
    PhasePoint proposal = start;
    double log_weight = 0;
    TreeBuilder builder(target, H0, stream);
    NutsStep result;
    for (int depth = 0; depth < max_depth; ++depth) {
        const int forward = stream.uniform() < 0.5 ? 0 : 1;
        const double eps = forward ? step_size : -step_size;
        Subtree fresh;
        if (!builder.build(depth, ends[forward], eps, fresh)) break;
        result.depth = depth + 1;
        // across a doubling, biased towards the new half
        if (stream.uniform() < std::exp(fresh.log_weight - log_weight)) proposal = fresh.proposal;
        log_weight = log_add(log_weight, fresh.log_weight);
        const Vector<double> rho_old = rho;
        rho += fresh.rho;
        const PhasePoint& near = ends[forward];  // the old trajectory's end next to the new half
        const PhasePoint& far = ends[1 - forward];
        const bool go_on = no_u_turn(far.v, fresh.last.v, rho) &&
                           no_u_turn(far.v, fresh.v_first, rho_old + fresh.p_first) &&
                           no_u_turn(near.v, fresh.last.v, fresh.rho + near.p);
        ends[forward] = std::move(fresh.last);
        if (!go_on) break;
    }
    result.leapfrog_steps = builder.steps;
    result.divergent = builder.divergent;
    result.accept_stat = builder.steps > 0 ? builder.accept_sum / builder.steps : 0.0;
    point = std::move(proposal);
    return result;
}

double initial_step_size(SamplingTarget& target, const PhasePoint& point, double step_size,
                         Key key) {
    const Index D = point.x.size();
    PhasePoint start = point;
    Vector<double> z(D);
    const double log_target = std::log(0.8);
    int direction = 0;
    for (std::uint64_t attempt = 0; attempt < 100; ++attempt) {
        standard_normal<double>(key, attempt * static_cast<std::uint64_t>(D), D, z.data());
        target.momentum(z, start);
        const double H0 = hamiltonian(start);
        const double delta = H0 - hamiltonian(leapfrog(target, start, step_size));
        const int want = delta > log_target ? 1 : -1;
        if (direction == 0) direction = want;
        if (want != direction) break;
        step_size = direction > 0 ? 2.0 * step_size : 0.5 * step_size;
        if (step_size > 1e7 || step_size < 1e-10) break;
    }
    return step_size;
}

DualAveraging::DualAveraging(double first_step, double target)
    : mu_(std::log(10.0 * first_step)), target_(target) {}

double DualAveraging::update(double accept_stat) {
    constexpr double gamma = 0.05, t0 = 10.0, kappa = 0.75;
    ++count_;
    const double t = static_cast<double>(count_);
    const double eta = 1.0 / (t + t0);
    error_sum_ = (1.0 - eta) * error_sum_ + eta * (target_ - accept_stat);
    const double log_step = mu_ - error_sum_ * std::sqrt(t) / gamma;
    const double weight = std::pow(t, -kappa);
    log_step_bar_ = weight * log_step + (1.0 - weight) * log_step_bar_;
    return std::exp(log_step);
}

double DualAveraging::final_step() const { return std::exp(log_step_bar_); }

}  // namespace veltor
