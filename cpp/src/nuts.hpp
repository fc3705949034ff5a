// The No-U-Turn sampler's transition and its step-size adaptation, for a
// log density with a Euclidean metric: momenta p ~ N(0, M), kinetic energy
// p^T M^{-1} p / 2, so that a position moves by the velocity v = M^{-1} p.
//
// A transition draws the momentum, then doubles a leapfrog trajectory
// forwards or backwards at random until it turns back on itself or reaches
// 2^max_depth - 1 steps (Hoffman and Gelman 2014), as Stan does it:
// - the next state is drawn from the trajectory's states with probability
//   proportional to exp(-H) (multinomial sampling), within a new subtree
//   uniformly by weight and across a doubling biased towards the new subtree
//   (min(1, w_new / w_old)), which moves further on average;
// - a (sub)trajectory has turned when rho . v_start <= 0 or rho . v_end <= 0,
//   rho the sum of its momenta and v_start, v_end the velocities at its ends;
//   a merge of two halves is also checked across them (rho of one half plus
//   the nearest momentum of the other), which catches the turns the first
//   check misses for some step sizes;
// - a step whose energy error H - H0 exceeds 1000 is divergent and ends the
//   trajectory; a subtree that turned or diverged is not drawn from.
// The acceptance statistic is the mean of min(1, exp(H0 - H)) over the new
// states, which dual averaging steers to its target.
//
// A leapfrog step costs one gradient and one product by M^{-1}: the point
// carries M^{-1} times its gradient (`pulled`) beside the gradient, and the
// velocity beside the momentum, both moved by the same half steps as the
// momentum (v = M^{-1} p by linearity), so that M itself is never applied
// on the way.
#pragma once

#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace veltor {

// Position x, momentum p and velocity v = M^{-1} p; log p(x), its gradient
// and M^{-1} times the gradient.
struct PhasePoint {
    Vector<double> x, p, v, grad, pulled;
    double log_density = 0;
};

// The log density and its metric.
class SamplingTarget {
public:
    virtual ~SamplingTarget() = default;
    // log_density, grad and pulled of point at point.x.
    virtual void evaluate(PhasePoint& point) = 0;
    // A momentum p ~ N(0, M) and its velocity M^{-1} p from z ~ N(0, I):
    // point.p and point.v.
    virtual void momentum(const Vector<double>& z, PhasePoint& point) = 0;
};

struct NutsStep {
    double accept_stat = 0;
    Index leapfrog_steps = 0;
    int depth = 0;
    bool divergent = false;
};

// Moves `point` (x, grad, pulled and log_density in; p and v are overwritten) by one
// transition with this step size, its numbers from `key` (momentum: the
// standard normal stream; directions and choices: ScalarStream(key, 0)).
// Every leapfrog step is an interruption_point; on an exception `point` is
// unchanged.
NutsStep nuts_transition(SamplingTarget& target, PhasePoint& point, double step_size,
                         int max_depth, Key key);

// A first step size (Stan's heuristic): from `step_size`, doubled or halved
// until one leapfrog step from `point` with a fresh momentum crosses an
// acceptance probability of 0.8.
double initial_step_size(SamplingTarget& target, const PhasePoint& point, double step_size,
                         Key key);

// Nesterov dual averaging of log(step size) (Hoffman and Gelman 2014, Stan's
// constants gamma 0.05, t0 10, kappa 0.75, shrinking towards 10 x the first
// step size).
class DualAveraging {
public:
    DualAveraging(double first_step, double target);
    // The step size for the next iteration, after one with this statistic.
    double update(double accept_stat);
    // The step size for the draws: exp of the averaged iterate.
    double final_step() const;

private:
    double mu_, target_;
    double error_sum_ = 0, log_step_bar_ = 0;
    Index count_ = 0;
};

}  // namespace veltor
