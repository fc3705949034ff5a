// CsrRows: the checked, augmented copy of a caller's CSR arrays (rows sorted,
// a column named twice summed, the bias appended, unused columns dropped
// when compact) and its refusals.
#include <doctest/doctest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "veltor/csr.hpp"

using namespace veltor;

namespace {

struct Entry {
    std::int32_t column;
    double value;
};

// Walks each row's half-open range from begin(r) to end(r) of the copy's indices and values, so
// entries come back in stored order, the appended bias included; an empty row still gets its own
// empty vector from emplace_back.
std::vector<std::vector<Entry>> rows_of(const CsrRows<double>& X) {
    std::vector<std::vector<Entry>> rows;
    for (Index r = 0; r < X.rows(); ++r) {
        rows.emplace_back();
        for (Index e = X.begin(r); e < X.end(r); ++e)
            rows.back().push_back({X.indices()[e], X.values()[e]});
    }
    return rows;
}

// Wraps the caller's vectors in a CsrView; the row count is indptr.size() - 1 and the stored count
// is data.size(), so an indptr of {0} means zero rows. The CsrRows constructor does the checking
// and copying, so the vectors only need to outlive this call.
template <class I>
CsrRows<double> copy_of(const std::vector<double>& data, const std::vector<I>& indices,
                        const std::vector<I>& indptr, Index d, CsrOptions options = {}) {
    return CsrRows<double>(CsrView<double, I>{data.data(), indices.data(), indptr.data(),
                                              static_cast<Index>(indptr.size()) - 1, d,
                                              static_cast<Index>(data.size())},
                           options);
}

// Values are compared with == on purpose: sums such as 1.5 + 0.25 = 1.75 are exact in double.
// REQUIRE on the sizes stops the loop before it indexes past a shorter row.
void check_rows(const CsrRows<double>& X, const std::vector<std::vector<Entry>>& expected) {
    const auto rows = rows_of(X);
    REQUIRE(rows.size() == expected.size());
    for (size_t r = 0; r < rows.size(); ++r) {
        CAPTURE(r);
        REQUIRE(rows[r].size() == expected[r].size());
        for (size_t e = 0; e < rows[r].size(); ++e) {
            CHECK(rows[r][e].column == expected[r][e].column);
            CHECK(rows[r][e].value == expected[r][e].value);
        }
    }
}

}  // namespace

TEST_CASE("rows are sorted, repeated columns summed, empty rows kept, and the bias appended") {
    // row 0: columns 4, 1, 4 (unsorted, 4 twice); row 1 empty; row 2: an explicit zero at 2
    const std::vector<double> data = {1.5, -2.0, 0.25, 0.0, 3.0};
    // Row 0 holds (4, 1.5), (1, -2.0), (4, 0.25), which sorts and sums to (1, -2.0), (4, 1.75).
    // Row 1 spans 3..3 and is empty. Row 2 holds (2, 0.0), (0, 3.0), and its explicit zero is
    // kept.
    const std::vector<std::int64_t> indices = {4, 1, 4, 2, 0};
    const std::vector<std::int64_t> indptr = {0, 3, 3, 5};
    const CsrRows<double> X = copy_of(data, indices, indptr, 6);
    // columns() stays the caller's 6, while the coordinates are the 6 columns plus the bias, which
    // sits at column 6 = d with value 1.
    CHECK(X.columns() == 6);
    CHECK(X.coordinates() == 7);
    check_rows(X, {{{1, -2.0}, {4, 1.75}, {6, 1.0}}, {{6, 1.0}}, {{0, 3.0}, {2, 0.0}, {6, 1.0}}});
    const std::vector<std::int64_t> expected = {0, 1, 2, 3, 4, 5, 6};
    CHECK(X.coordinate_columns() == expected);

    // With the first option set, the used columns 0, 1, 2 and 4 are renumbered 0..3, so column 4
    // becomes 3 and the bias becomes 4. Column 3 and column 5 are dropped.
    const CsrRows<double> compact = copy_of(data, indices, indptr, 6, {true, false});
    CHECK(compact.coordinates() == 5);  // columns 0, 1, 2, 4 and the bias
    check_rows(compact, {{{1, -2.0}, {3, 1.75}, {4, 1.0}}, {{4, 1.0}}, {{0, 3.0}, {2, 0.0}, {4, 1.0}}});
    const std::vector<std::int64_t> columns = {0, 1, 2, 4, 6};
    // Maps each compact coordinate back to its original column; the bias maps to d.
    CHECK(compact.coordinate_columns() == columns);
    const double w[] = {1, 10, 100, 1000, 10000};
    // w is indexed by compact coordinate: -2.0 * 10 + 1.75 * 1000 + 1.0 * 10000.
    CHECK(compact.dot(0, w) == doctest::Approx(-20 + 1750 + 10000));
}

TEST_CASE("int32 and int64 arrays give the same copy") {
    const std::vector<double> data = {1, 2, 3};
    const CsrRows<double> a = copy_of(data, std::vector<std::int32_t>{2, 0, 1},
                                      std::vector<std::int32_t>{0, 2, 3}, 3, {true, true});
    const CsrRows<double> b = copy_of(data, std::vector<std::int64_t>{2, 0, 1},
                                      std::vector<std::int64_t>{0, 2, 3}, 3, {true, true});
    check_rows(a, rows_of(b));
}

TEST_CASE("malformed arrays are refused with a message naming the fault") {
    const std::vector<double> data = {1, 2, 3};
    // If nothing is thrown, the message stays empty, so a missing refusal also fails the equality
    // below.
    const auto refused = [&](std::vector<std::int64_t> indices, std::vector<std::int64_t> indptr,
                             Index d) {
        std::string message;
        try {
            copy_of(data, indices, indptr, d);
        } catch (const std::out_of_range& e) {
            message = std::string("out_of_range: ") + e.what();
        } catch (const std::invalid_argument& e) {
            message = std::string("invalid_argument: ") + e.what();
        }
        return message;
    };
    // Three columns allow indices 0..2, so 3 is the first one out of range.
    CHECK(refused({0, 3, 1}, {0, 2, 3}, 3) ==
          "out_of_range: X's indices[1] = 3 is out of range for 3 columns");
    CHECK(refused({0, -1, 1}, {0, 2, 3}, 3) ==
          "out_of_range: X's indices[1] = -1 is out of range for 3 columns");
    CHECK(refused({0, 1, 2}, {1, 2, 3}, 3) == "invalid_argument: X's indptr[0] is 1, not 0");
    // This indptr has four entries and so describes three rows; the drop from 3 to 2 happens at
    // row 1.
    CHECK(refused({0, 1, 2}, {0, 3, 2, 3}, 3) ==
          "invalid_argument: X's indptr decreases from 3 to 2 at row 1");
    CHECK(refused({0, 1, 2}, {0, 1, 2}, 3) ==
          "invalid_argument: X's indptr ends at 2 but 3 entries are stored");
    // Zero columns are not refused by themselves; the first index is what trips the check.
    CHECK(refused({0, 1, 2}, {0, 1, 3}, 0) ==
          "out_of_range: X's indices[0] = 0 is out of range for 0 columns");

    const std::vector<double> bad = {1, std::numeric_limits<double>::infinity(), 3};
    // The infinity is refused only when the second option is set; the default copy accepts it.
    CHECK_THROWS_WITH_AS(copy_of(bad, std::vector<std::int64_t>{0, 1, 2},
                                 std::vector<std::int64_t>{0, 3}, 3, {false, true}),
                         "X must contain only finite values", std::invalid_argument);
    CHECK_NOTHROW(copy_of(bad, std::vector<std::int64_t>{0, 1, 2}, std::vector<std::int64_t>{0, 3}, 3));
}

TEST_CASE("too many columns to number in 32 bits are refused as a size") {
    const std::vector<double> data;
    const std::vector<std::int64_t> none, indptr = {0};
    // 2^31 is one past the largest int32, so it is refused even with no entries stored.
    CHECK_THROWS_AS(copy_of(data, none, indptr, Index(1) << 31), std::length_error);
}
