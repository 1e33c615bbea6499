// Ordering and counting helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tavrin.h"

namespace {

const double NaN = std::nan("");

TEST(CompareDoubles, ThreeWayWithNaNEqualToEverything) {
    struct Case { double a, b; int want; };
    // NaN makes both < and > false, so the comparator reports a tie whichever side it is on, and
    // -0.0 ties with 0.0 because they compare equal.
    for (Case c : std::vector<Case>{{1, 2, -1}, {2, 1, 1}, {3, 3, 0}, {NaN, 1, 0}, {1, NaN, 0}, {-0.0, 0.0, 0}})
        EXPECT_EQ(compare_doubles(&c.a, &c.b), c.want) << c.a << " vs " << c.b;
}

TEST(IsIncreasing, TiesPassAndNaNIsNeverADescent) {
    struct Case { std::vector<double> v; int want; };
    // Only a strict descent between neighbours gives 0. The last case descends at its final pair,
    // so a scan that stops one short would miss it. The empty vector's data() may be null, so a
    // count of 0 must read nothing.
    for (const Case &c : std::vector<Case>{{{1, 1, 2}, 1}, {{2, 1}, 0}, {{5}, 1}, {{}, 1},
                                           {{NaN, 0, 1}, 1}, {{0, 1, 3, 2}, 0}})
        EXPECT_EQ(is_increasing(static_cast<int>(c.v.size()), c.v.data()), c.want);
}

TEST(CumulativeSum, RunningTotalLeavesFirstElement) {
    std::vector<double> v{1, 2, 3};
    EXPECT_EQ(cumulative_sum(3, v.data()), 0);
    EXPECT_EQ(v, (std::vector<double>{1, 3, 6}));
    std::vector<double> two{1.5, 2.25};  // the shortest array that has a sum to write
    cumulative_sum(2, two.data());
    EXPECT_EQ(two, (std::vector<double>{1.5, 3.75}));
    std::vector<double> one{7};
    cumulative_sum(1, one.data());
    EXPECT_EQ(one[0], 7);
    double untouched = 5;
    // A negative count must leave even the first element alone.
    cumulative_sum(-3, &untouched);
    EXPECT_EQ(untouched, 5);
}

struct Rep2idCase {
    std::vector<int> rep;
    int len;
    std::vector<int> ids, rep_after;
};

class Rep2id : public testing::TestWithParam<Rep2idCase> {};

TEST_P(Rep2id, ExpandsAndConsumesCounts) {
    // A copy, because rep2id decrements the counts in place and the parameter is const.
    Rep2idCase c = GetParam();
    std::vector<int> ids(c.ids.size() + 1, -7);  // one sentinel past the end
    EXPECT_EQ(rep2id(c.rep.data(), c.len, ids.data()), 0);
    std::vector<int> want = c.ids;
    want.push_back(-7);
    EXPECT_EQ(ids, want);
    EXPECT_EQ(c.rep, c.rep_after);
}

// With counts {2, 0, 1} and length 2, both copies of 0 fill the output, so the count of particle 2
// stays unspent at 1.
INSTANTIATE_TEST_SUITE_P(Cases, Rep2id, testing::Values(
    Rep2idCase{{2, 0, 1}, 3, {0, 0, 2}, {0, 0, 0}},
    Rep2idCase{{2, 0, 1}, 2, {0, 0}, {0, 0, 1}},
    Rep2idCase{{-2, 1, 3}, 3, {1, 2, 2}, {-2, 0, 1}},  // a negative count is skipped and kept
    Rep2idCase{{2, 1}, 0, {}, {2, 1}},
    Rep2idCase{{2, 1}, -4, {}, {2, 1}}));

}  // namespace
