// Inputs that the fuzzers and sanitizers found to break a routine, each kept
// with what the routine must do with it now.  The arrays carry a guard cell on
// each side, so a write outside them fails here even without a sanitizer.
#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "host_standin.h"
#include "tavrin.h"

namespace {

const double kInf = std::numeric_limits<double>::infinity();
const int kGuard = -7;

// Residual resampling whose replicate counts add up to less than 0: there is
// no deterministic block, and the remainder stage must fill the nI ids, not
// nI - det ids starting det entries before ids.
struct ResidualCase {
    const char *name;
    std::vector<double> w;
    int nI;
    std::vector<int> ids;
};

void PrintTo(const ResidualCase &c, std::ostream *os) { *os << c.name; }

class ResidualRegression : public testing::TestWithParam<ResidualCase> {};

TEST_P(ResidualRegression, WritesOnlyTheIdsItIsGiven) {
    const ResidualCase &c = GetParam();
    for (int scheme : {1, 2, 3}) {
        standin::reset();
        std::vector<double> w = c.w;
        std::vector<int> ids(c.nI + 2, kGuard);
        EXPECT_EQ(residual_resample(static_cast<int>(w.size()), w.data(), c.nI, ids.data() + 1, scheme), 0);
        EXPECT_EQ(ids.front(), kGuard) << "scheme " << scheme;
        EXPECT_EQ(ids.back(), kGuard) << "scheme " << scheme;
        EXPECT_EQ(std::vector<int>(ids.begin() + 1, ids.end() - 1), c.ids) << "scheme " << scheme;
        EXPECT_TRUE(standin::printed().empty()) << "scheme " << scheme;
    }
}

INSTANTIATE_TEST_SUITE_P(Found, ResidualRegression, testing::Values(
    // count -1, det -1: the remainder stage used to write ids[-1] to ids[1]
    ResidualCase{"negative_count_sum", {-0.5}, 2, {0, 0}},
    // counts [INT_MIN, 2, 2]: nI - det overflowed int
    ResidualCase{"saturated_negative_count", {-kInf, 0.5, 0.5}, 4, {0, 0, 0, 0}}),
    [](const testing::TestParamInfo<ResidualCase> &i) { return std::string(i.param.name); });

// {guard, id n - 1 times, last, guard}
std::vector<int> guarded(int n, int id, int last) {
    std::vector<int> ids(n + 2, id);
    ids.front() = ids.back() = kGuard;
    ids[n] = last;
    return ids;
}

// A point above the last running total (rounding leaves 0.1 * 10 at
// 0.9999999999999999) once walked four particles at a time past the last
// particle when the cursor stood within four of it: in the mapping from 64
// points on, and in each scheme's own walk.
TEST(WalkRegression, MappingStopsAtLastParticle) {
    std::vector<double> w(10, 0.1), u(64, 0.65);
    u.back() = 1.0;
    std::vector<int> ids(66, kGuard);
    inverse_cdf_weights(10, w.data(), 64, u.data(), ids.data() + 1);
    EXPECT_EQ(ids, guarded(64, 6, 9));
}

TEST(WalkRegression, SchemesStopAtLastParticle) {
    struct Case {
        const char *name;
        int (*resample)(int, double *, int, int *);
        int nI;
        double fraction;  // of each draw's interval
        std::vector<int> ids;
    };
    // The last total is 0.993; the last point lies above it, the one before
    // (if any) at most 0.99.
    for (const Case &c : std::vector<Case>{
             {"stratified", stratified_resample, 1, 0.999, guarded(1, 0, 3)},
             {"multinomial", multinomial_resample, 1, 0.999, guarded(1, 0, 3)},
             {"systematic", systematic_resample, 64, 0.99, guarded(64, 0, 3)}}) {
        standin::reset({c.fraction});
        std::vector<double> w{0.99, 0.001, 0.001, 0.001};
        std::vector<int> ids(c.nI + 2, kGuard);
        c.resample(4, w.data(), c.nI, ids.data() + 1);
        EXPECT_EQ(ids, c.ids) << c.name;
    }
}

// A generator that strays out of its slices: the first two points lie above
// every total, the second below the first, and a NaN comes before the rest.
// The points are out of order, so the mapping sorts them (NaN last) before
// the walk.  Stratified resampling kept the points mapped as they were drawn
// as their particles' totals, where the first no longer lay above the
// second, and so walked them unsorted: every id was the last particle.
TEST(WalkRegression, StrayPointsOutOfOrderAreSorted) {
    const double kNaN = std::numeric_limits<double>::quiet_NaN();
    standin::reset({kInf, std::numeric_limits<double>::max(), kNaN, 0.423, 0.509}, standin::Mode::Value);
    std::vector<double> w{0.2, 0.2, 0.2, 0.2, 0.2, 0, 0};  // the last total is shared by particles 4 to 6
    std::vector<int> ids(7, kGuard);
    EXPECT_EQ(stratified_resample(7, w.data(), 5, ids.data() + 1), 0);
    // sorted: 0.423, 0.509, the largest double, Inf, NaN
    EXPECT_EQ(ids, (std::vector<int>{kGuard, 2, 2, 4, 4, 4, kGuard}));
}

// A count of INT_MIN points: the choice between the walk's two step sizes
// doubled the count in int.  Nothing is drawn and no id is written, but the
// running sums are made.
TEST(WalkRegression, MostNegativeCountDrawsNothing) {
    for (auto resample : {stratified_resample, multinomial_resample}) {
        standin::reset();
        std::vector<double> w{0.5, 0.5};
        int guard = kGuard;
        EXPECT_EQ(resample(2, w.data(), std::numeric_limits<int>::min(), &guard), 0);
        EXPECT_EQ(guard, kGuard);
        EXPECT_EQ(w, (std::vector<double>{0.5, 1.0}));
        EXPECT_EQ(standin::count(standin::Call::Runif), 0);
    }
}

}  // namespace
