// The `solve` method of a sweeper class: the core's run to a tolerance
// (veltor/solver.hpp) without the GIL, interruptible, with an optional
// progress callback run with the GIL taken back.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <utility>

#include "common.hpp"
#include "veltor/solver.hpp"

namespace {

// Unwinds a run whose progress callback raised; the exception is kept aside.
struct ProgressRaised {};

template <class Sweeper>
void def_solve(nb::class_<Sweeper>& cls) {
    cls.def(
        "solve",
        [](Sweeper& self, bool accelerated, double tol, std::int64_t max_iter, double alpha,
           nb::object progress) {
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
                const veltor::SolveResult result = interruptibly([&] {
                    return veltor::solve(self, accelerated, tol, max_iter, alpha, report);
                });
                return nb::make_tuple(result.sweeps, result.converged, result.distance);
            } catch (const ProgressRaised&) {
                throw std::move(*raised);
            }
        },
        nb::arg("accelerated"), nb::arg("tol"), nb::arg("max_iter"), nb::arg("alpha"),
        nb::arg("progress").none(),
        "Sweeps to the tolerance (veltor/solver.hpp); returns (sweeps, converged, "
        "distance). On an error or an interruption the state is that of the last sweep "
        "completed.");
}

}  // namespace
