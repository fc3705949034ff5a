// Failures the core reports. Argument faults use the standard exceptions
// (std::invalid_argument for shapes and values, std::out_of_range for indices,
// std::bad_alloc / std::length_error for sizes); numerical failures use LinAlgError.
#pragma once

#include <stdexcept>
#include <string>

#include "veltor/types.hpp"

namespace veltor {

// A factorisation failed: the matrix is not numerically positive definite or
// holds non-finite values.
struct LinAlgError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "(3, 4)"-style text for messages.
inline std::string shape_text(Index rows) { return "(" + std::to_string(rows) + ",)"; }
inline std::string shape_text(Index rows, Index cols) {
    return "(" + std::to_string(rows) + ", " + std::to_string(cols) + ")";
}
inline std::string shape_text(Index a, Index b, Index c) {
    return "(" + std::to_string(a) + ", " + std::to_string(b) + ", " + std::to_string(c) + ")";
}

// std::invalid_argument when `condition` is false. The message is a fixed text
// or a function that builds one, called only on failure: a check costs nothing
// when it passes, and no arithmetic in a message runs on values the check
// has not vouched for.
inline void require(bool condition, const char* message) {
    if (!condition) throw std::invalid_argument(message);
}
template <class Message>
void require(bool condition, Message&& message) {
    if (!condition) throw std::invalid_argument(message());
}

// Product of two sizes, refusing results that do not fit in an Index (so that
// a huge class count or sample count fails cleanly instead of wrapping around).
inline Index checked_product(Index a, Index b) {
    if (a < 0 || b < 0) throw std::invalid_argument("negative array size");
    if (a != 0 && b > static_cast<Index>(PTRDIFF_MAX) / a)
        throw std::length_error("array size overflows the address space");
    return a * b;
}

}  // namespace veltor
