// The three basic schemes: the host calls they make and the ids they give.
#include <gtest/gtest.h>

#include <vector>

#include "host_standin.h"
#include "tavrin.h"

namespace {

using standin::Call;

// The record must be one bracket: Get, the draws, Put, and nothing else.
void expect_one_bracket(int n_draws) {
    const auto &calls = standin::calls();
    ASSERT_EQ(calls.size(), static_cast<size_t>(n_draws) + 2);
    EXPECT_EQ(calls.front().kind, Call::Get);
    EXPECT_EQ(calls.back().kind, Call::Put);
    EXPECT_EQ(standin::count(Call::Runif), n_draws);
}

TEST(Stratified, DrawsOnePointPerSliceInOrder) {
    standin::reset({0.5, 0.5, 0.5, 0.5});
    std::vector<double> w{0.25, 0.25, 0.25, 0.25};
    std::vector<int> ids(4);
    EXPECT_EQ(stratified_resample(4, w.data(), 4, ids.data()), 0);
    expect_one_bracket(4);
    auto d = standin::draws();
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(d[i].lo, i / 4.0);
        EXPECT_EQ(d[i].hi, (i + 1) / 4.0);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(w, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
}

TEST(Multinomial, DrawsOnUnitIntervalAndSortsIds) {
    standin::reset({0.9, 0.1, 0.6, 0.3, 0.05});
    std::vector<double> w{0.5, 0.25, 0.25};
    std::vector<int> ids(5);
    multinomial_resample(3, w.data(), 5, ids.data());
    expect_one_bracket(5);
    for (const Call &c : standin::draws()) {
        EXPECT_EQ(c.lo, 0);
        EXPECT_EQ(c.hi, 1);
    }
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 0, 1, 2}));
}

TEST(Systematic, OneDrawThenEvenSteps) {
    for (double offset : {0.0001, 0.5, 0.9999}) {  // offset inside the first quarter
        standin::reset({offset});
        std::vector<double> w{0.25, 0.25, 0.25, 0.25};
        std::vector<int> ids(4);
        systematic_resample(4, w.data(), 4, ids.data());
        expect_one_bracket(1);
        EXPECT_EQ(standin::draws()[0].hi, 0.25);
        EXPECT_EQ(ids, (std::vector<int>{0, 1, 2, 3}));
        EXPECT_EQ(w, (std::vector<double>{0.25, 0.5, 0.75, 1.0}));
    }
}

TEST(Schemes, NoIndicesStillAccumulateWeights) {
    using Fn = int (*)(int, double *, int, int *);
    struct Case { Fn f; int draws; };
    for (Case c : {Case{stratified_resample, 0}, Case{multinomial_resample, 0}, Case{systematic_resample, 1}})
        for (int nI : {0, -3}) {
            standin::reset();
            std::vector<double> w{0.5, 0.5};
            int ids = -7;
            c.f(2, w.data(), nI, &ids);
            expect_one_bracket(c.draws);
            EXPECT_EQ(ids, -7);
            EXPECT_EQ(w, (std::vector<double>{0.5, 1.0}));
        }
}

TEST(Schemes, AllWeightOnFirstParticle) {
    for (auto f : {stratified_resample, multinomial_resample, systematic_resample}) {
        standin::reset();
        std::vector<double> w{1, 0, 0};
        std::vector<int> ids(6, -7);
        f(3, w.data(), 6, ids.data());
        EXPECT_EQ(ids, std::vector<int>(6, 0));
    }
}

// Weights with a negative one take the walk as written; their last running
// total (0.8) is below the last point, which goes to the first particle that
// reaches that total, not to the trailing zeros after it.
TEST(Stratified, PointAboveLastTotalSkipsTrailingZerosOfSignedWeights) {
    standin::reset({0.5, 0.5, 0.5, 0.9});  // points 0.125, 0.375, 0.625, 0.975
    std::vector<double> w{0.6, -0.1, 0.3, 0, 0};
    std::vector<int> ids(4, -7);
    stratified_resample(5, w.data(), 4, ids.data());
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 2, 2}));
}

// A generator that returns values outside its bounds still gives ids in range.
TEST(Schemes, OutOfBoundsDrawsStayInRange) {
    for (auto f : {stratified_resample, multinomial_resample, systematic_resample}) {
        standin::reset({1.5, -0.5, 0.7, 2.0}, standin::Mode::Value);
        std::vector<double> w{0.25, 0.25, 0.5};
        std::vector<int> ids(4, -7);
        f(3, w.data(), 4, ids.data());
        for (size_t j = 0; j < ids.size(); j++) {
            EXPECT_GE(ids[j], 0);
            EXPECT_LE(ids[j], 2);
            if (j) EXPECT_LE(ids[j - 1], ids[j]);
        }
    }
}

}  // namespace
