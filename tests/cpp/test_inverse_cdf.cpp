// The inverse-CDF mapping from points to particle indices.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tavrin.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

struct MapCase {
    const char *name;
    std::vector<double> w, u;
    std::vector<int> ids;
    std::vector<double> w_after, u_after;
};

class InverseCdf : public testing::TestWithParam<MapCase> {};

TEST_P(InverseCdf, MapsPointsToFirstParticleReachingThem) {
    MapCase c = GetParam();
    int nU = static_cast<int>(c.u.size());
    std::vector<int> ids(c.u.size() + 1, -7);
    EXPECT_EQ(inverse_cdf_weights(static_cast<int>(c.w.size()), c.w.data(), nU, c.u.data(), ids.data()), 0);
    ids.pop_back();  // the sentinel past the end must stay untouched
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(c.w, c.w_after);
    EXPECT_EQ(c.u, c.u_after);
}

INSTANTIATE_TEST_SUITE_P(Cases, InverseCdf, testing::Values(
    MapCase{"ties_map_to_particle_reached", {0.25, 0.25, 0.5}, {0.1, 0.25, 0.5, 0.9},
            {0, 0, 1, 2}, {0.25, 0.5, 1.0}, {0.1, 0.25, 0.5, 0.9}},
    MapCase{"unsorted_points_sorted_in_place", {0.5, 0.5}, {0.9, 0.1}, {0, 1}, {0.5, 1.0}, {0.1, 0.9}},
    MapCase{"zero_first_weight_only_at_zero", {0, 1}, {0.0, 0.5}, {0, 1}, {0, 1}, {0.0, 0.5}},
    MapCase{"inner_zero_weight_never_chosen", {0.5, 0, 0.5}, {0.5, 0.5000001, 1}, {0, 2, 2},
            {0.5, 0.5, 1}, {0.5, 0.5000001, 1}},
    MapCase{"no_points_still_accumulates", {0.25, 0.75}, {}, {}, {0.25, 1.0}, {}},
    MapCase{"single_weight", {0.75}, {0.1, 0.75}, {0, 0}, {0.75}, {0.1, 0.75}},
    // 0.1 * 10 sums to 0.9999999999999999: a point of 1 stays at the last particle
    MapCase{"point_above_last_total_clamped", std::vector<double>(10, 0.1), {0.95, 1.0}, {9, 9},
            {0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6, 0.7, 0.7999999999999999,
             0.8999999999999999, 0.9999999999999999},
            {0.95, 1.0}},
    MapCase{"point_far_above_clamped", {0.5, 0.5}, {0.2, 7.0}, {0, 1}, {0.5, 1.0}, {0.2, 7.0}}),
    [](const testing::TestParamInfo<MapCase> &i) { return std::string(i.param.name); });

// Rounding leaves the last running total below 1; a point in the gap goes to
// the last particle with weight, never to the trailing zero weights.
TEST(InverseCdf, PointAboveLastTotalSkipsTrailingZeroWeights) {
    std::vector<double> w(10, 0.1);
    w.insert(w.end(), {0, 0});
    double u[3] = {0.05, 0.99999999999999995, 1.0};
    int ids[3];
    inverse_cdf_weights(12, w.data(), 3, u, ids);
    EXPECT_LT(w[11], 1.0);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(ids[1], 9);
    EXPECT_EQ(ids[2], 9);
}

TEST(InverseCdf, NoWeightsReadsNothingAndWritesNoIds) {
    double u[2] = {0.2, 0.4};
    int ids[2] = {-7, -7};
    inverse_cdf_weights(0, nullptr, 2, u, ids);
    EXPECT_EQ(ids[0], -7);
    EXPECT_EQ(ids[1], -7);
}

// NaN points must not break the sort: every id stays in range, the finite
// points come back ascending and the ids nondecreasing.
TEST(InverseCdf, NaNPointsAreSafe) {
    std::vector<double> w{0.2, 0.3, 0.5};
    std::vector<double> u{0.9, NaN, 0.1, NaN, 0.6, 0.3, NaN, 0.0};
    std::vector<int> ids(u.size(), -7);
    inverse_cdf_weights(3, w.data(), static_cast<int>(u.size()), u.data(), ids.data());
    std::vector<double> finite;
    for (double x : u)
        if (!std::isnan(x)) finite.push_back(x);
    EXPECT_EQ(finite, (std::vector<double>{0.0, 0.1, 0.3, 0.6, 0.9}));
    for (size_t j = 0; j < ids.size(); j++) {
        EXPECT_GE(ids[j], 0);
        EXPECT_LE(ids[j], 2);
        if (j) EXPECT_LE(ids[j - 1], ids[j]);
    }
}

}  // namespace
