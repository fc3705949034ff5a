// The `solve` method of a sweeper class: the core's run to a tolerance
// (veltor/solver.hpp) without the GIL, interruptible, with an optional
// progress callback run with the GIL taken back.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "common.hpp"
#include "veltor/diagonal.hpp"
#include "veltor/solver.hpp"
#include "veltor/sweeper.hpp"

namespace {

// Unwinds a run whose progress callback raised; the exception is kept aside.
struct ProgressRaised {};

// veltor::solve with the history a diagonal sweeper's run takes; a full
// covariances' run takes the default one alone.
template <class T>
veltor::SolveResult solve_with(veltor::DiagonalSweeper<T>& sweeper, bool accelerated, double tol,
                               Index max_iter, double alpha, const veltor::SolveProgress& report,
                               const veltor::History& history) {
    return veltor::solve(sweeper, accelerated, tol, max_iter, alpha, report, history);
}
template <class T>
veltor::SolveResult solve_with(veltor::Sweeper<T>& sweeper, bool accelerated, double tol,
                               Index max_iter, double alpha, const veltor::SolveProgress& report,
                               const veltor::History& history) {
    veltor::require(history.memory == veltor::History{}.memory && !history.means_only &&
                        !history.single,
                    "a full covariances' run keeps the default history");
    return veltor::solve(sweeper, accelerated, tol, max_iter, alpha, report);
}

// `history`: the default of Anderson's history (veltor::History), which
// the call's memory, means_only and single arguments replace.
template <class Sweeper>
void def_solve(nb::class_<Sweeper>& cls, const veltor::History& history = {}) {
    cls.def(
        "solve",
        [](Sweeper& self, bool accelerated, double tol, std::int64_t max_iter, double alpha,
           nb::object progress, int memory, bool means_only, bool single) {
            const auto lock = self.exclusive();
            // progress(sweep, change, sweeps_left) runs with the GIL taken
            // back; what it raises ends the run and is raised here.
            std::optional<nb::python_error> raised;
            veltor::SolveProgress report;
            if (!progress.is_none())
                report = [&](Index sweep, double change, double left) {
                    nb::gil_scoped_acquire gil;
                    try {
                        progress(sweep, change, left);
                    } catch (nb::python_error& error) {
                        raised.emplace(std::move(error));
                        throw ProgressRaised();
                    }
                };
            try {
                const veltor::History chosen{memory, means_only, single};
                const veltor::SolveResult result = interruptibly([&] {
                    return solve_with(self, accelerated, tol, max_iter, alpha, report, chosen);
                });
                return nb::make_tuple(result.sweeps, result.converged, result.distance);
            } catch (const ProgressRaised&) {
                throw std::move(*raised);
            }
        },
        nb::arg("accelerated"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("alpha"),
        nb::arg("progress").none(), nb::arg("memory") = history.memory,
        nb::arg("means_only") = history.means_only, nb::arg("single") = history.single,
        "Sweeps to the tolerance (veltor/solver.hpp); returns (sweeps, converged, "
        "distance). memory, means_only and single say what Anderson's history holds "
        "(veltor::History). On an error or an interruption the state is that of the last "
        "sweep completed.");
}

}  // namespace
