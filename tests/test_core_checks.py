"""The core's argument checks run no undefined behaviour, not even while
building the message of a failed check: the prediction code, compiled with
the undefined-behaviour sanitizer, is given sizes whose products overflow
and must fail cleanly with a C++ exception."""

import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCES = ["predict.cpp", "random.cpp", "parallel.cpp", "logits.cpp"]

HARNESS = r"""
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>

#include "veltor/predict.hpp"

using namespace veltor;

template <class F>
int expect_failure(const char* what, F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        return 0;
    }
    std::printf("%s did not fail\n", what);
    return 1;
}

int main() {
    int failures = 0;
    const Index big[] = {Index(1) << 61, Index(1) << 62, std::numeric_limits<Index>::max()};
    Matrix<double> X = Matrix<double>::Zero(3, 4), W = Matrix<double>::Zero(4, 5);
    const std::int64_t non_ref[] = {1, 2, 3, 4};
    const ClassLayout layout(non_ref, 4, 0, 5);
    const ConstMatrixMap<double> Xm(X.data(), 3, 4), Wm(W.data(), 4, 5);
    for (Index S : big)  // S draws of 4 classes: S * 4 weight rows
        failures += expect_failure("predict_proba", [&] { predict_proba<double>(Xm, Wm, S, layout); });
    const Index shape[3] = {4, 5, 5};
    Matrix<double> chol = Matrix<double>::Zero(20, 5);
    for (Index S : big)
        failures += expect_failure("draw_weights", [&] {
            draw_weights<double>(Wm, chol.data(), shape, Key{{0, 0}}, S);
        });
    for (std::int64_t K : {std::numeric_limits<std::int64_t>::min(), std::int64_t(0),
                           std::numeric_limits<std::int64_t>::max()})
        failures += expect_failure("ClassLayout", [&] { ClassLayout(non_ref, 4, 0, K); });
    return failures;
}
"""


def _eigen_include():
    for path in sys.path:
        candidate = os.path.join(path, "cmeel.prefix", "include", "eigen3")
        if os.path.isdir(candidate):
            return candidate
    return None


def _sanitizer_works(compiler, tmp_path):
    probe = tmp_path / "probe.cpp"
    probe.write_text("int main() { return 0; }\n")
    result = subprocess.run(
        [compiler, "-fsanitize=undefined", str(probe), "-o", str(tmp_path / "probe")],
        capture_output=True,
    )
    return result.returncode == 0


def test_failed_checks_of_overflowing_sizes_are_free_of_undefined_behaviour(tmp_path):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    eigen = _eigen_include()
    if compiler is None or eigen is None or not _sanitizer_works(compiler, tmp_path):
        pytest.skip("needs a C++ compiler with -fsanitize=undefined and Eigen's headers")
    (tmp_path / "harness.cpp").write_text(HARNESS)
    flags = [
        "-std=gnu++17",
        "-O0",
        "-fsanitize=undefined",
        "-fno-sanitize-recover=undefined",
        "-DEIGEN_DONT_PARALLELIZE",
        "-I" + os.path.join(ROOT, "cpp", "include"),
        "-I" + os.path.join(ROOT, "cpp", "src"),
        "-isystem",
        eigen,
    ]
    units = [str(tmp_path / "harness.cpp")] + [os.path.join(ROOT, "cpp", "src", s) for s in SOURCES]
    compiling = [
        subprocess.Popen(
            [compiler, *flags, "-c", unit, "-o", str(tmp_path / f"{i}.o")],
            stderr=subprocess.PIPE,
            text=True,
        )
        for i, unit in enumerate(units)
    ]
    for process in compiling:
        assert process.wait(timeout=600) == 0, process.stderr.read()[-3000:]
    objects = [str(tmp_path / f"{i}.o") for i in range(len(units))]
    linked = subprocess.run(
        [compiler, "-fsanitize=undefined", *objects, "-o", str(tmp_path / "harness"), "-lpthread"],
        capture_output=True,
        text=True,
    )
    assert linked.returncode == 0, linked.stderr[-3000:]
    run = subprocess.run([str(tmp_path / "harness")], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr[-3000:]
