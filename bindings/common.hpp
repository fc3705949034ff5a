// What the extension module's bindings share: views of NumPy arrays as the
// core's matrices, Eigen objects handed to NumPy without a copy, and running
// the core without the GIL, interruptibly.
//
// A computation that runs without the GIL can be interrupted: the calling
// thread briefly takes the GIL back about every 25 ms to run the
// interpreter's signal handlers, and when one raises (KeyboardInterrupt on
// Ctrl-C, an alarm's exception) the core stops its threads and that
// exception is raised here; nothing is returned.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "veltor/errors.hpp"
#include "veltor/interrupt.hpp"
#include "veltor/learning.hpp"
#include "veltor/random.hpp"
#include "veltor/types.hpp"

namespace nb = nanobind;
using veltor::Index;

namespace {

template <class T>
using Array1 = nb::ndarray<const T, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
template <class T>
using Array2 = nb::ndarray<const T, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
template <class T>
using Array3 = nb::ndarray<const T, nb::ndim<3>, nb::c_contig, nb::device::cpu>;
template <class T>
using NumpyArray = nb::ndarray<nb::numpy, T>;

template <class T>
veltor::ConstMatrixMap<T> as_matrix(const Array2<T>& a) {
    return {a.data(), static_cast<Index>(a.shape(0)), static_cast<Index>(a.shape(1))};
}
template <class T>
veltor::ConstMatrixMap<T> as_matrix(const veltor::Matrix<T>& a) {
    return {a.data(), a.rows(), a.cols()};
}
template <class T>
veltor::ConstVectorMap<T> as_vector(const Array1<T>& a) {
    return {a.data(), static_cast<Index>(a.shape(0))};
}

// Hands an Eigen object (a Matrix or Vector) to NumPy without copying: the
// array's base capsule owns it.
template <class EigenObject, class Scalar = typename EigenObject::Scalar>
NumpyArray<Scalar> to_numpy(EigenObject&& value, std::initializer_list<size_t> shape) {
    auto owned = std::make_unique<std::decay_t<EigenObject>>(std::forward<EigenObject>(value));
    Scalar* data = owned->data();
    nb::capsule owner(owned.get(), [](void* p) noexcept {
        delete static_cast<std::decay_t<EigenObject>*>(p);
    });
    owned.release();
    return NumpyArray<Scalar>(data, shape, owner);
}

template <class T>
NumpyArray<T> matrix_to_numpy(veltor::Matrix<T>&& m) {
    const size_t rows = static_cast<size_t>(m.rows()), cols = static_cast<size_t>(m.cols());
    return to_numpy(std::move(m), {rows, cols});
}
template <class T>
NumpyArray<T> vector_to_numpy(veltor::Vector<T>&& v) {
    const size_t size = static_cast<size_t>(v.size());
    return to_numpy(std::move(v), {size});
}

// ---- Running the core without the GIL, interruptibly ------------------------

// The poll of a call's Interruption: takes the GIL and runs the interpreter's
// signal handlers; a handler's exception (KeyboardInterrupt, say) is kept to
// be raised when the call has unwound. Python runs signal handlers on the
// main thread only, so on another thread the GIL is never taken. Which
// thread this is is found out when the poll is made, with the GIL held:
// finding it out in a poll ran Python code there, whose evaluation loop could
// run a pending handler and lose its exception.
class SignalPoll {
public:
    // Needs the GIL; raises what Python raises meanwhile.
    SignalPoll() {
        nb::object threading = nb::module_::import_("threading");
        off_main_thread_ =
            !threading.attr("current_thread")().is(threading.attr("main_thread")());
    }

    static bool poll(void* self) noexcept { return static_cast<SignalPoll*>(self)->check(); }

    std::optional<nb::python_error> raised;

private:
    bool check() noexcept {
        if (off_main_thread_) return false;
        nb::gil_scoped_acquire gil;
        try {
            if (PyErr_CheckSignals() == 0) return false;
            raised.emplace();  // fetches the handler's exception
            return true;
        } catch (...) {
            PyErr_Clear();
            return false;
        }
    }

    bool off_main_thread_ = false;
};

// compute() with the GIL released and an Interruption installed; a signal
// handler's exception is raised in place of its result.
template <class Compute>
auto interruptibly(Compute&& compute) -> decltype(compute()) {
    SignalPoll signals;
    veltor::Interruption interruption(&SignalPoll::poll, &signals);
    try {
        nb::gil_scoped_release release;
        veltor::InterruptionScope scope(&interruption);
        return compute();
    } catch (const veltor::Interrupted&) {
        if (signals.raised) throw std::move(*signals.raised);
        throw;
    }
}

template <class T>
veltor::ConstMatrixMap<T> as_stacked_matrix(const Array3<T>& a) {
    const Index slices = static_cast<Index>(a.shape(0));
    const Index rows = static_cast<Index>(a.shape(1));
    return {a.data(), veltor::checked_product(slices, rows), static_cast<Index>(a.shape(2))};
}

template <class T>
nb::tuple posterior_to_numpy(veltor::FactoredPosterior<T>&& posterior) {
    const size_t m = static_cast<size_t>(posterior.beta_mean.rows());
    const size_t d = static_cast<size_t>(posterior.beta_mean.cols());
    auto mean = matrix_to_numpy(std::move(posterior.beta_mean));
    auto chol = to_numpy(std::move(posterior.beta_cov_chol), {m, d, d});
    return nb::make_tuple(mean, chol);
}

// The key of a Python integer seed: its little-endian 64-bit words in the
// shortest two's complement form (one word, the key itself, for seeds in the
// int64 range), turned into a key by key_from_seed.
veltor::Key seed_key(nb::handle seed) {
    if (!PyLong_Check(seed.ptr())) throw nb::type_error("a seed must be an int");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(seed.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw nb::python_error();
    std::vector<std::uint64_t> words;
    if (!overflow) {
        words.push_back(static_cast<std::uint64_t>(value));
    } else {
        const nb::int_ shift(64), mask(nb::steal(PyLong_FromUnsignedLongLong(~0ULL)));
        nb::object rest = nb::borrow(seed);
        for (;;) {
            nb::object word = nb::steal(PyNumber_And(rest.ptr(), mask.ptr()));
            if (!word) throw nb::python_error();
            words.push_back(PyLong_AsUnsignedLongLong(word.ptr()));
            PyLong_AsLongLongAndOverflow(rest.ptr(), &overflow);
            if (!overflow) break;
            rest = nb::steal(PyNumber_Rshift(rest.ptr(), shift.ptr()));
            if (!rest) throw nb::python_error();
        }
    }
    return veltor::key_from_seed(words.data(), static_cast<Index>(words.size()));
}

}  // namespace
