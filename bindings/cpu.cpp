// The private extension module `_cpu`, compiled for the baseline level: what
// the processor offers, so that the package can load the core built for the
// best level it runs (module `_core`), and what compiled this build.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include "veltor/cpu.hpp"

namespace nb = nanobind;

NB_MODULE(_cpu, m) {
    m.doc() = "The processor's instruction-set levels and identity.";
    m.def("cpu_info", [] {
        const veltor::CpuInfo info = veltor::cpu_info();
        nb::dict out;
        out["vendor"] = info.vendor;
        out["family"] = info.family;
        out["model"] = info.model;
        out["name"] = info.name;
        out["levels"] = info.levels;
        return out;
    }, "vendor, family, model, name and the x86-64 levels usable here (empty off x86-64).");
    m.attr("compiler") = VELTOR_COMPILER;
}
