// Sizes whose products overflow are refused with an exception before
// anything is allocated, without undefined behaviour on the way, not even
// while the message of the failed check is built (the sanitizer build of
// these tests runs them under -fsanitize=undefined).
#include <doctest/doctest.h>

#include <cstdint>
#include <limits>

#include "veltor/logits.hpp"
#include "veltor/predict.hpp"

using namespace veltor;

TEST_CASE("predictions refuse sample counts whose sizes overflow") {
    const Index big[] = {Index(1) << 61, Index(1) << 62, std::numeric_limits<Index>::max()};
    const Matrix<double> X = Matrix<double>::Zero(3, 4), W = Matrix<double>::Zero(4, 5);
    const ConstMatrixMap<double> Xm(X.data(), 3, 4), Wm(W.data(), 4, 5);
    const std::int64_t non_ref[] = {1, 2, 3, 4};
    const ClassLayout layout(non_ref, 4, 0, 5);
    const Matrix<double> chol = Matrix<double>::Zero(20, 5);
    const Index shape[3] = {4, 5, 5};
    for (const Index S : big) {
        CAPTURE(S);  // S draws of 4 classes: S * 4 weight rows
        CHECK_THROWS(predict_proba<double>(Xm, Wm, S, layout));
        CHECK_THROWS(sample_labels<double>(Xm, Wm, S, layout, Key{{0, 0}}));
        CHECK_THROWS(draw_weights<double>(Wm, chol.data(), shape, Key{{0, 0}}, S));
    }
}

TEST_CASE("a class layout refuses class counts at the ends of the int64 range") {
    const std::int64_t non_ref[] = {1, 2, 3, 4};
    for (const std::int64_t K : {std::numeric_limits<std::int64_t>::min(), std::int64_t(0),
                                 std::numeric_limits<std::int64_t>::max()}) {
        CAPTURE(K);
        CHECK_THROWS_AS(ClassLayout(non_ref, 4, 0, K), std::invalid_argument);
    }
}
