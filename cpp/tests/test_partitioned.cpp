// The partitioned sweeps against the in-memory ones: a partition's
// statistics are the class step's statistics over its rows, and sweeps moved
// by statistics summed over partitions end where the in-memory fit and
// update end, to rounding.
#include <doctest/doctest.h>

#include <Eigen/LU>

#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "class_step.hpp"
#include "log_sum_exp_cache.hpp"
#include "row_blocks.hpp"
#include "veltor/errors.hpp"
#include "veltor/learning.hpp"
#include "veltor/partitioned.hpp"

using namespace veltor;

namespace {

struct Rows {
    Matrix<double> X;
    std::vector<std::int64_t> labels;
};

Rows rows(Index n, Index d, Index classes, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal;
    Rows r{Matrix<double>(n, d), std::vector<std::int64_t>(n)};
    for (Index i = 0; i < n; ++i) {
        for (Index j = 0; j < d; ++j) r.X(i, j) = normal(generator);
        // labels that depend on the features, so that the classes separate
        r.labels[i] = (r.X(i, 0) > 0.3 ? 1 : 0) + (d > 1 && r.X(i, 1) > 0 ? 2 : 0);
        r.labels[i] %= classes;
    }
    return r;
}

// Built from a's data pointer and shape.
ConstMatrixMap<double> map(const Matrix<double>& a) { return {a.data(), a.rows(), a.cols()}; }

// A partition's rows and the logits it keeps.
struct Partition {
    // The partition's row values as blocked_rows lays them out.
    Vector<double> blocked;
    Index n;
    // Points into the Rows' labels at the partition's first row, so the Rows must outlive the
    // Partition.
    const std::int64_t* labels;
    // Starts empty; partition_statistics receives it by reference on every call.
    PartitionLogits<double> logits;
};

Partition partition(const Rows& r, Index r0, Index r1) {
    const Matrix<double> part = r.X.middleRows(r0, r1 - r0);
    // part is a copy of rows [r0, r1), and only its blocked values are kept.
    return {blocked_rows<double>(map(part)), r1 - r0, r.labels.data() + r0, {}};
}

// The row count is passed twice, once for the values and once for the labels. `target` is the
// label of class row i.
ClassSums<double> statistics(Partition& p, const Matrix<double>& means, Index i,
                             std::int64_t target, const Matrix<double>& S) {
    return partition_statistics<double>(p.blocked.data(), p.blocked.size(), p.n, p.labels, p.n,
                                        p.logits, map(means), i, target, map(S));
}

// The sweeps moved by statistics summed over the rows cut at `cuts`.
void run(PartitionedSweeps<double>& sweeps, const Rows& r, const std::vector<Index>& cuts,
         const std::vector<std::int64_t>& non_ref, Index num_steps) {
    std::vector<Partition> parts;
    // Each pair of neighbouring cuts bounds one partition. {0, 1, 700, 701, 1500} gives [0, 1),
    // [1, 700), [700, 701) and [701, 1500), two of which hold a single row.
    for (std::size_t p = 0; p + 1 < cuts.size(); ++p)
        parts.push_back(partition(r, cuts[p], cuts[p + 1]));
    // Sweeps are numbered from 1, and the number is handed to step, whose errors name it.
    for (Index sweep = 1; sweep <= num_steps; ++sweep) {
        for (Index i = 0; i < sweeps.classes(); ++i) {
            // The means and the covariance are read anew for each class, after the previous
            // class's step.
            const Matrix<double> means = sweeps.means();
            const Matrix<double> S = sweeps.covariance(i);
            // Each partition's gram and rhs are sums over its rows, so adding them gives the
            // statistics of all the rows together.
            ClassSums<double> total{Matrix<double>::Zero(S.rows(), S.rows()),
                                    Vector<double>::Zero(S.rows())};
            for (Partition& p : parts) {
                const ClassSums<double> sums = statistics(p, means, i, non_ref[i], S);
                total.gram += sums.gram;
                total.rhs += sums.rhs;
            }
            sweeps.step(i, sweep, total);
        }
    }
}

double relative(const Matrix<double>& a, const Matrix<double>& b) {
    // The largest absolute difference, relative to b's largest entry.
    return (a - b).cwiseAbs().maxCoeff() / b.cwiseAbs().maxCoeff();
}

}  // namespace

TEST_CASE("a partition's statistics are those of a class step, whatever logits it kept") {
    const Rows r = rows(700, 4, 3, 5);
    // Two class rows, each holding 4 weights and a bias, to match the 5 columns of the augmented
    // rows.
    Matrix<double> means(2, 5);
    means << 0.3, -0.2, 0.1, 0.4, -0.5, -0.1, 0.6, 0.2, -0.3, 0.2;
    const Matrix<double> S = Matrix<double>::Identity(5, 5) * 0.02;
    const RowBlocks<double> X_aug(map(r.X), true);
    LogSumExpCache<double> cache(X_aug, means);
    // The statistics of class row 1, whose label is 2, computed in memory through the cache.
    const PgStatistics<double> step =
        class_statistics<double>(X_aug, r.labels.data(), 2, cache, 1, S);
    Partition fresh = partition(r, 0, 700);
    const ClassSums<double> sums = statistics(fresh, means, 1, 2, S);
    // Gram entries may differ from the in-memory ones by 1e-13 of the largest entry.
    const double scale = step.gram.cwiseAbs().maxCoeff();
    CHECK((sums.gram - step.gram).cwiseAbs().maxCoeff() <= 1e-13 * scale);
    CHECK((sums.rhs - step.rhs).cwiseAbs().maxCoeff() <= 1e-13 * step.rhs.cwiseAbs().maxCoeff());

    // logits kept from other means, some rows of which are these: the same bits
    Partition kept = partition(r, 0, 700);
    Matrix<double> before = means;
    before(0, 2) += 0.5;
    // This call leaves behind logits computed from other means; only class row 0 differs there, so
    // class row 1's logits are unchanged.
    statistics(kept, before, 0, 1, S);
    const ClassSums<double> again = statistics(kept, means, 1, 2, S);
    // Exact equality: the statistics must not depend on what the partition kept from the earlier
    // call.
    CHECK(again.gram == sums.gram);
    CHECK(again.rhs == sums.rhs);
}

TEST_CASE("weighted statistics with exact offsets are those of the sweeper's class step") {
    Rows r = rows(900, 3, 3, 11);
    // Scaling the features by 6 scales the logits, pushing some rows to p_i near 1, where the two
    // offset rules differ.
    r.X *= 6.0;  // confident rows: p_i near 1 somewhere
    Matrix<double> means(2, 4);
    means << 2.0, -1.5, 0.5, 0.3, -1.0, 2.5, 1.0, -0.4;
    const Matrix<double> S = Matrix<double>::Identity(4, 4) * 0.05;
    std::vector<double> weights(900);
    // Every fifth row weighs zero and the rest weigh 0.5, 1.5 or 2.5 by k mod 3. For example, row
    // 1 weighs 1.5, row 2 weighs 2.5 and row 5 weighs 0.
    for (Index k = 0; k < 900; ++k) weights[k] = (k % 5 == 0) ? 0.0 : 0.5 + (k % 3);
    const RowBlocks<double> X_aug(map(r.X), true);
    // The in-memory step reads weights over whole blocks, while the partition takes the 900
    // weights unpadded.
    Vector<double> padded = Vector<double>::Zero(X_aug.blocks() * RowBlocks<double>::block_rows);
    padded.head(900) = Eigen::Map<const Vector<double>>(weights.data(), 900);
    PgRowOptions<double> options;
    options.row_weights = padded.data();
    for (const bool exact : {false, true}) {
        CAPTURE(exact);
        LogSumExpCache<double> cache(X_aug, means, exact);
        const PgStatistics<double> step =
            class_statistics<double>(X_aug, r.labels.data(), 1, cache, 0, S, false, options);
        Partition p = partition(r, 0, 900);
        const ClassSums<double> sums = partition_statistics<double>(
            p.blocked.data(), p.blocked.size(), p.n, p.labels, p.n, p.logits, map(means), 0, 1,
            map(S), weights.data(), 900, exact);
        const double scale = step.gram.cwiseAbs().maxCoeff();
        CHECK((sums.gram - step.gram).cwiseAbs().maxCoeff() <= 1e-13 * scale);
        CHECK((sums.rhs - step.rhs).cwiseAbs().maxCoeff() <=
              1e-13 * step.rhs.cwiseAbs().maxCoeff());
    }
    Partition p = partition(r, 0, 900);
    // A negative weight is refused.
    weights[7] = -1.0;
    CHECK_THROWS_AS(partition_statistics<double>(p.blocked.data(), p.blocked.size(), p.n,
                                                 p.labels, p.n, p.logits, map(means), 0, 1,
                                                 map(S), weights.data(), 900, true),
                    std::invalid_argument);
    weights[7] = 1.0;
    // A weight count of 899 for 900 rows is refused.
    CHECK_THROWS_AS(partition_statistics<double>(p.blocked.data(), p.blocked.size(), p.n,
                                                 p.labels, p.n, p.logits, map(means), 0, 1,
                                                 map(S), weights.data(), 899, true),
                    std::invalid_argument);
}

TEST_CASE("a class step with its own prior is the damped Gaussian posterior") {
    const Index d = 3;
    Matrix<double> prec(d, d), gram(d, d);
    prec << 2.0, 0.3, 0.0, 0.3, 1.5, 0.2, 0.0, 0.2, 1.0;
    gram << 4.0, 1.0, 0.5, 1.0, 3.0, 0.2, 0.5, 0.2, 2.0;
    Matrix<double> prior_mean(1, d), mean(1, d), rhs(d, 1);
    prior_mean << 0.1, -0.2, 0.3;
    mean << 0.5, 0.4, -0.1;
    rhs << 1.0, -2.0, 0.5;
    const Matrix<double> S = Matrix<double>::Identity(d, d) * 0.3;
    // Only the lower triangle is filled, with zeros above, yet the result must match the
    // full-matrix posterior below.
    const ClassSums<double> sums{gram.triangularView<Eigen::Lower>(), rhs};
    const Gaussian<double> got =
        class_step_with_prior<double>(map(prior_mean), map(prec), sums, map(mean), map(S), 0.6);
    const Matrix<double> cov = (prec + gram).inverse();
    const Vector<double> posterior_mean = cov * (prec * prior_mean.transpose() + rhs);
    // With damping 0.6 the step keeps 0.4 of the old mean and takes 0.6 of the posterior mean; the
    // covariance is mixed the same way.
    const Vector<double> want = 0.4 * mean.transpose() + 0.6 * posterior_mean;
    CHECK((got.mean - want).cwiseAbs().maxCoeff() <= 1e-13);
    CHECK((got.cov - (0.4 * S + 0.6 * cov)).cwiseAbs().maxCoeff() <= 1e-13);
    // A damping of 1.5 lies outside [0, 1] and is refused, as is a 2 x 2 precision for d = 3.
    CHECK_THROWS_AS(class_step_with_prior<double>(map(prior_mean), map(prec), sums, map(mean),
                                                  map(S), 1.5),
                    std::invalid_argument);
    const Matrix<double> narrow = Matrix<double>::Identity(2, 2);
    CHECK_THROWS_AS(class_step_with_prior<double>(map(prior_mean), map(narrow), sums, map(mean),
                                                  map(S), 0.5),
                    std::invalid_argument);
}

TEST_CASE("partitioned fit and update end where the in-memory ones end") {
    const Rows r = rows(1500, 3, 4, 7);
    // The labels of the three class rows; label 2 has no row.
    const std::vector<std::int64_t> non_ref = {0, 1, 3};
    const PriorScales scales{0.1, 1.5, -0.2, 2.0};
    // One partition, then four partitions two of which hold a single row, which tests that summing
    // over cuts changes nothing beyond rounding.
    const std::vector<std::vector<Index>> cutting = {{0, 1500}, {0, 1, 700, 701, 1500}};
    for (const auto& cuts : cutting) {
        CAPTURE(cuts.size());
        // The in-memory fit, with the same damping of 0.8 and the same 4 sweeps that run gives the
        // partitioned one.
        const FactoredPosterior<double> fit = fit_posterior<double>(
            map(r.X), r.labels.data(), 1500, non_ref.data(), 3, scales, 0.8, 4);
        PartitionedSweeps<double> fitting =
            PartitionedSweeps<double>::fit(4, non_ref.data(), 3, scales, 0.8);
        run(fitting, r, cuts, non_ref, 4);
        const FactoredPosterior<double> got = fitting.result();
        CHECK(relative(got.beta_mean, fit.beta_mean) < 1e-11);
        CHECK(relative(got.beta_cov_chol, fit.beta_cov_chol) < 1e-11);

        // an update growing the classes from 3 to 4 rows
        const std::vector<std::int64_t> grown = {0, 1, 3, 4};
        // With 5 classes these rows carry labels 0 to 4, so the new class row for label 4 gets
        // data.
        const Rows more = rows(400, 3, 5, 8);
        const FactoredPosterior<double> update = update_posterior<double>(
            map(more.X), more.labels.data(), 400, grown.data(), 4, map(fit.beta_mean),
            map(fit.beta_cov_chol), scales, 0.8, 2);
        PartitionedSweeps<double> updating = PartitionedSweeps<double>::update(
            map(fit.beta_mean), map(fit.beta_cov_chol), grown.data(), 4, scales, 0.8);
        run(updating, more, {0, 150, 400}, grown, 2);
        const FactoredPosterior<double> updated = updating.result();
        CHECK(relative(updated.beta_mean, update.beta_mean) < 1e-11);
        CHECK(relative(updated.beta_cov_chol, update.beta_cov_chol) < 1e-11);
    }
}

TEST_CASE("partitioned sweeps refuse what does not fit") {
    const Rows r = rows(10, 2, 2, 9);
    const Matrix<double> means = Matrix<double>::Zero(1, 3), S = Matrix<double>::Identity(3, 3);
    const Matrix<double> narrow = Matrix<double>::Identity(2, 2);
    Partition p = partition(r, 0, 10);
    PartitionLogits<double> logits;
    const auto call = [&](Index size, Index n, Index n_labels, Index i, const Matrix<double>& s) {
        return partition_statistics<double>(p.blocked.data(), size, n, p.labels, n_labels, logits,
                                            map(means), i, 1, map(s));
    };
    const Index size = p.blocked.size();
    // 9 labels for 10 rows.
    CHECK_THROWS_AS(call(size, 10, 9, 0, S), std::invalid_argument);    // labels
    // means has one row, so class row 1 does not exist.
    CHECK_THROWS_AS(call(size, 10, 10, 1, S), std::out_of_range);       // class row
    CHECK_THROWS_AS(call(size, 10, 10, 0, narrow), std::invalid_argument);
    // One value short of 10 rows of blocked values.
    CHECK_THROWS_AS(call(size - 1, 10, 10, 0, S), std::invalid_argument);  // values
    // 200 rows claimed for values that hold only 10.
    CHECK_THROWS_AS(call(size, 200, 200, 0, S), std::invalid_argument);
    Matrix<double> nan = r.X;
    nan(3, 1) = std::numeric_limits<double>::quiet_NaN();
    CHECK_THROWS_AS(blocked_rows<double>(map(nan)), std::invalid_argument);

    const std::int64_t non_ref[] = {1};
    // 3 columns, two features plus the bias, and one class row, labelled 1.
    PartitionedSweeps<double> sweeps =
        PartitionedSweeps<double>::fit(3, non_ref, 1, {0, 1, 0, 1}, 1.0);
    // There is only one class row, so index 1 is out of range.
    CHECK_THROWS_AS(sweeps.covariance(1), std::out_of_range);
    CHECK_THROWS_AS(sweeps.step(0, 1, {narrow, Vector<double>::Zero(2)}), std::invalid_argument);
    CHECK_THROWS_AS(PartitionedSweeps<double>::fit(3, non_ref, 1, {0, 1, 0, 1}, 1.5),
                    std::invalid_argument);
    // a precision that cannot be factorised names the class and the sweep
    ClassSums<double> bad{Matrix<double>::Zero(3, 3), Vector<double>::Zero(3)};
    // Factorising a precision built from a -10 on the gram's diagonal fails. The message names
    // class row 0 by its label, 1, together with the sweep number that was passed in.
    bad.gram(0, 0) = -10;
    CHECK_THROWS_WITH_AS(sweeps.step(0, 7, bad), doctest::Contains("class 1, sweep 7"),
                         LinAlgError);
}
