// Normalisation and the three diagnostics, with their IEEE limits.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tavrin.h"

namespace {

// Expected values are built from these two constants. NaN never compares equal, even to itself, so
// results go through expect_same rather than a plain equality check.
const double inf = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// Equal, or both NaN; a signed zero must match in sign.
void expect_same(double got, double want) {
    if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got)) << got;
    } else {
        // The double comparison tolerates a few units in the last place and treats 0.0 and -0.0 as
        // equal, which is why the sign bit is checked separately.
        EXPECT_DOUBLE_EQ(got, want);
        EXPECT_EQ(std::signbit(got), std::signbit(want)) << got;
    }
}

struct NormCase {
    std::vector<double> w;
    int log_scale;
    std::vector<double> want;
};

class Renormalize : public testing::TestWithParam<NormCase> {};

TEST_P(Renormalize, ScalesToOne) {
    // A copy, because GetParam returns a const reference and renormalize writes its result over
    // its input.
    NormCase c = GetParam();
    renormalize(c.w.data(), static_cast<int>(c.w.size()), c.log_scale);
    ASSERT_EQ(c.w.size(), c.want.size());
    for (size_t k = 0; k < c.w.size(); k++) expect_same(c.w[k], c.want[k]);
}

// A nonzero log_scale, 1 or 2 here, marks the inputs as logarithms. exp(1000) overflows a double,
// so the halves expected for {1000, 1000} need the maximum subtracted before exponentiating. With
// an infinite maximum, inf - inf gives NaN throughout.
INSTANTIATE_TEST_SUITE_P(Cases, Renormalize, testing::Values(
    NormCase{{1, 3}, 0, {0.25, 0.75}},
    NormCase{{2}, 0, {1}},
    NormCase{{0, 0}, 0, {NaN, NaN}},
    NormCase{{1000, 1000}, 1, {0.5, 0.5}},
    NormCase{{-1000, 0}, 1, {0, 1}},
    NormCase{{-inf, 0, 0}, 1, {0, 0.5, 0.5}},
    NormCase{{inf, 0}, 1, {NaN, NaN}},
    NormCase{{-12345.6}, 1, {1}},
    NormCase{{std::log(1.0), std::log(3.0)}, 2, {0.25, 0.75}},
    NormCase{{NaN, 5, 1}, 1, {NaN, NaN, NaN}},  // a NaN in w[0] stays the maximum
    NormCase{{0, NaN, 0}, 1, {NaN, NaN, NaN}}));

TEST(Renormalize, NothingToDoForEmpty) {
    double w = 3;
    renormalize(&w, 0, 0);
    renormalize(&w, -1, 1);
    EXPECT_EQ(w, 3);
}

struct DiagCase {
    std::vector<double> w;
    double ess, cov2, entropy;
};

class Diagnostics : public testing::TestWithParam<DiagCase> {};

TEST_P(Diagnostics, MatchTheirFormulas) {
    DiagCase c = GetParam();
    int n = static_cast<int>(c.w.size());
    std::vector<double> before = c.w;
    expect_same(ess(n, c.w.data()), c.ess);
    expect_same(cov2(n, c.w.data()), c.cov2);
    EXPECT_NEAR(entropy(n, c.w.data()), c.entropy, 1e-4);
    EXPECT_EQ(c.w, before);
}

// For {0.75, 0.25}: ess is 1 / (0.5625 + 0.0625) = 1.6; cov2 is the n - 1 variance over the
// squared mean, 0.125 / 0.25 = 0.5; entropy is in bits, rounded here to four decimals, hence the
// 1e-4 tolerance.
INSTANTIATE_TEST_SUITE_P(Cases, Diagnostics, testing::Values(
    DiagCase{{0.25, 0.25, 0.25, 0.25}, 4, 0, 2},
    DiagCase{{0.75, 0.25}, 1.6, 0.5, 0.8113},
    DiagCase{{0.5, 0.5}, 2, 0, 1}));

TEST(Diagnostics, IEEELimits) {
    double one = 1, w10[2] = {1, 0}, zeros[2] = {0, 0}, minus[2] = {1.5, -0.5};
    expect_same(ess(0, nullptr), inf);
    expect_same(cov2(0, nullptr), NaN);
    // Negating an empty sum of 0.0 gives -0.0, and expect_same tells the two apart.
    expect_same(entropy(0, nullptr), -0.0);
    expect_same(ess(1, &one), 1);
    expect_same(cov2(1, &one), NaN);
    expect_same(entropy(1, &one), -0.0);
    expect_same(ess(2, w10), 1);
    expect_same(cov2(2, w10), 2);
    // The zero weight contributes 0 * log(0), which is 0 * -inf and so NaN.
    expect_same(entropy(2, w10), NaN);
    expect_same(ess(2, zeros), inf);
    expect_same(entropy(2, minus), NaN);
    expect_same(ess(-5, nullptr), inf);
    // Spells the smallest int, since the literal 2147483648 does not fit in an int.
    expect_same(cov2(-2147483647 - 1, nullptr), NaN);
}

}  // namespace
