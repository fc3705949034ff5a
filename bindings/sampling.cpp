// PosteriorSampler: NUTS draws from the softmax model's posterior
// (veltor/sampling.hpp) as a Python class whose chains are moved a given
// number of iterations per call (so that Python can show progress between
// calls).
// Every array is checked against the others before use; the sampler copies
// them, so nothing the caller changes later reaches it. Calls run without
// the GIL and can be interrupted; one sampler's calls are exclusive (another
// thread's call meanwhile raises RuntimeError).
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/optional.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

#include "common.hpp"
#include "veltor/errors.hpp"
#include "veltor/logits.hpp"
#include "veltor/random.hpp"
#include "veltor/sampling.hpp"

namespace {

using Words32 = nb::ndarray<const std::uint32_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// A key must be exactly two uint32 words; any other length raises a message naming the shape it
// got.
veltor::Key key_of(const Words32& key) {
    veltor::require(key.shape(0) == 2, [&] {
        return "a key is an array of 2 uint32 words, got shape " +
               veltor::shape_text(static_cast<Index>(key.shape(0)));
    });
    return veltor::Key{{key(0), key(1)}};
}

// Only max_depth is range-checked here, so a max_depth of 31 raises "max_depth must be in [1, 30],
// got 31"; the counts are cast to Index and the other settings are copied as given.
veltor::SamplingSettings settings_of(std::int64_t chains, std::int64_t warmup,
                                     std::int64_t draws_per_chain, bool joint_metric,
                                     bool start_at_mean, double target_accept,
                                     std::int64_t max_depth, bool float_density) {
    veltor::require(max_depth >= 1 && max_depth <= 30, [&] {
        return "max_depth must be in [1, 30], got " + std::to_string(max_depth);
    });
    veltor::SamplingSettings s;
    s.chains = static_cast<Index>(chains);
    s.warmup = static_cast<Index>(warmup);
    s.draws_per_chain = static_cast<Index>(draws_per_chain);
    s.joint_metric = joint_metric;
    s.start_at_mean = start_at_mean;
    s.target_accept = target_accept;
    s.max_depth = static_cast<int>(max_depth);
    s.float_density = float_density;
    return s;
}

using Sampler = veltor::PosteriorSampler;

// MemoryError, before anything is allocated, when a sampler of these sizes
// would need more than the machine's physical memory (sampling.py checks
// the memory available, which is less, before it gets here).
void require_physical_memory(Index n, Index d, Index m, const veltor::SamplingSettings& s) {
    // needed is the byte count sampling_bytes gives for these sizes and settings, held as a
    // double.
    const double needed = veltor::sampling_bytes(n, d, m, s);
    // sysconf returns -1 when it cannot tell a value; the check below then lets the call through
    // rather than refuse it.
    const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    const double physical = static_cast<double>(pages) * static_cast<double>(page);
    // Both page figures must be positive for the comparison to count. 1073741824 is 2^30 bytes, so
    // 20 GiB needed against 16 GiB physical throws, naming both sizes.
    if (pages > 0 && page > 0 && needed > physical)
        throw std::length_error("the sampler needs about " + std::to_string(needed / 1073741824.0) +
                                " GiB of memory, more than the machine's " +
                                std::to_string(physical / 1073741824.0) + " GiB");
}

}  // namespace

// Binds the sampler class and the free function sampling_bytes, which gives the same byte count as
// the constructor's memory check.
void bind_sampling(nb::module_& m) {
    // __init__ is bound as a lambda that builds the sampler with placement new in the storage
    // nanobind provides for self.
    nb::class_<Sampler>(m, "PosteriorSampler",
                        "Chains of draws from the softmax posterior, moved by run().")
        .def(
            "__init__",
            [](Sampler* self, Array2<double> X, Array1<std::int64_t> labels,
               std::optional<Array1<double>> weights, Array1<std::int64_t> non_ref,
               std::int64_t ref_class, std::int64_t n_classes, Array2<double> prior_mean,
               Array3<double> prior_prec, Array2<double> mean, Array3<double> cov_chol,
               Words32 key, std::int64_t n_chains, std::int64_t warmup,
               std::int64_t draws_per_chain, bool joint_metric, bool start_at_mean,
               double target_accept, std::int64_t max_depth, bool float_density) {
                // Settings are built first, so a bad max_depth is refused before anything is
                // copied.
                const veltor::SamplingSettings settings =
                    settings_of(n_chains, warmup, draws_per_chain, joint_metric, start_at_mean,
                                target_accept, max_depth, float_density);
                // the small arrays are copied while the GIL is held
                const Index count = static_cast<Index>(non_ref.shape(0));
                // The layout copies the class list while the GIL is held; count, the number of
                // non-reference classes, serves as m in the memory check.
                const veltor::ClassLayout layout(non_ref.data(), count, ref_class, n_classes);
                std::vector<std::int64_t> label_copy(labels.data(),
                                                     labels.data() + labels.shape(0));
                std::vector<double> weight_copy;
                // None leaves weight_copy empty; when weights are given, their entries are copied
                // as they are.
                if (weights) weight_copy.assign(weights->data(), weights->data() + weights->shape(0));
                const veltor::Key k = key_of(key);
                // The memory check runs before the larger float64 copies below and before the
                // sampler allocates, with X's rows as n and its columns as d.
                require_physical_memory(static_cast<Index>(X.shape(0)),
                                        static_cast<Index>(X.shape(1)), count, settings);
                // These copies are taken under the GIL, and the sampler reads them through
                // as_matrix while it is built inside interruptibly.
                const veltor::Matrix<double> prior_mean_copy = as_matrix(prior_mean);
                const veltor::Matrix<double> prior_prec_copy = as_stacked_matrix(prior_prec);
                const veltor::Matrix<double> mean_copy = as_matrix(mean);
                const veltor::Matrix<double> chol_copy = as_stacked_matrix(cov_chol);
                // X is copied by the sampler, and checked on its copy
                interruptibly([&] {
                    // The sampler reads X in place while it copies it; X stays alive as an
                    // argument of this call.
                    new (self) Sampler(as_matrix(X), std::move(label_copy),
                                       std::move(weight_copy), layout, as_matrix(prior_mean_copy),
                                       as_matrix(prior_prec_copy), as_matrix(mean_copy),
                                       as_matrix(chol_copy), k, settings);
                });
            },
            nb::arg("X").noconvert(), nb::arg("labels").noconvert(),
            nb::arg("weights").noconvert().none(), nb::arg("non_ref_classes").noconvert(),
            nb::arg("ref_class"), nb::arg("n_classes"), nb::arg("prior_mean").noconvert(),
            nb::arg("prior_prec").noconvert(), nb::arg("mean").noconvert(),
            nb::arg("cov_chol").noconvert(), nb::arg("key").noconvert(), nb::arg("n_chains"), nb::arg("warmup"), nb::arg("draws_per_chain"),
            nb::arg("joint_metric"), nb::arg("start_at_mean"), nb::arg("target_accept"),
            nb::arg("max_depth"), nb::arg("float_density"))
        .def(
            "run",
            [](Sampler& self, std::int64_t iterations) {
                // Zero iterations are allowed; only a negative count is refused.
                veltor::require(iterations >= 0, [&] {
                    return "iterations must be >= 0, got " + std::to_string(iterations);
                });
                // The lock lives until the lambda returns, so it covers the whole run and any
                // interruption of it.
                const auto lock = self.exclusive();
                // The result is the iterations per chain still to run, so Python can call run
                // again with a small count and show progress between calls.
                return interruptibly([&] { return self.run(static_cast<Index>(iterations)); });
            },
            nb::arg("iterations"),
            "Moves every chain up to `iterations` more iterations; returns the iterations per "
            "chain still to run. An interrupted call leaves the chains at whole iterations.")
        .def_prop_ro("iterations_done", [](Sampler& self) {
            // Even the counters take the exclusive lock, so reading them on another thread during
            // a run raises.
            const auto lock = self.exclusive();
            return self.iterations_done();
        })
        .def_prop_ro("iterations_total", [](Sampler& self) {
            const auto lock = self.exclusive();
            return self.iterations_total();
        })
        .def(
            "draws",
            [](Sampler& self) {
                const auto lock = self.exclusive();
                // draws() is copied into a new matrix under the lock, so the returned array does
                // not change when later runs add draws.
                veltor::Matrix<double> copy = self.draws();
                return matrix_to_numpy(std::move(copy));
            },
            "(n_chains * draws_per_chain, m * d_aug) float64, a new array; chain c's draws in "
            "rows c * draws_per_chain ...")
        .def(
            "summaries",
            [](Sampler& self) {
                const auto lock = self.exclusive();
                // The summaries are turned from one record per chain into one array per field;
                // with 4 chains, each of the five arrays has 4 entries, and entry c belongs to
                // chain c.
                const std::vector<veltor::ChainSummary> all = self.summaries();
                const Index chains = static_cast<Index>(all.size());
                veltor::Vector<double> step(chains), accept(chains);
                veltor::Vector<std::int64_t> divergences(chains), steps(chains), warm(chains);
                for (Index c = 0; c < chains; ++c) {
                    const veltor::ChainSummary& s = all[static_cast<size_t>(c)];
                    step[c] = s.step_size;
                    accept[c] = s.mean_accept;
                    divergences[c] = s.divergences;
                    steps[c] = s.leapfrog_steps;
                    warm[c] = s.warmup_leapfrog_steps;
                }
                nb::dict out;
                out["step_size"] = vector_to_numpy(std::move(step));
                out["mean_accept"] = vector_to_numpy(std::move(accept));
                out["divergences"] = vector_to_numpy(std::move(divergences));
                out["leapfrog_steps"] = vector_to_numpy(std::move(steps));
                out["warmup_leapfrog_steps"] = vector_to_numpy(std::move(warm));
                return out;
            },
            "Per chain: step_size, mean_accept, divergences and leapfrog_steps over the kept "
            "draws, and warmup_leapfrog_steps.");

    // Gives the same byte count the constructor's memory check uses, without building a sampler;
    // the settings not taken as arguments get fixed values, and max_depth 10 always passes the
    // check in settings_of.
    m.def(
        "sampling_bytes",
        [](std::int64_t n, std::int64_t d, std::int64_t m_rows, std::int64_t n_chains,
           std::int64_t draws_per_chain, bool joint_metric) {
            const veltor::SamplingSettings s =
                settings_of(n_chains, 0, draws_per_chain, joint_metric, true, 0.8, 10, true);
            return veltor::sampling_bytes(n, d, m_rows, s);
        },
        nb::arg("n"), nb::arg("d"), nb::arg("m"), nb::arg("n_chains"),
        nb::arg("draws_per_chain"), nb::arg("joint_metric"),
        "Bytes a PosteriorSampler of these sizes allocates (a float).");
}
