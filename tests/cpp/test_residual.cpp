// Residual resampling and the method dispatcher.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "host_standin.h"
#include "tavrin.h"

namespace {

using standin::Call;

// Compared with the whole recorded text, so the wording and the newline must match exactly.
const std::string kTooMany = "C: residual_resample: too many deterministic reps\n";
const std::string kNoMatch = "C: residual_resample: no match for residual resampling function\n";

// Counts are the truncated products 2 * w = {1, 0.5, 0.5}, giving {1, 0, 0} and one fixed id. The
// remainders {0, 0.5, 0.5} already sum to 1, and the mapping turns them into the running sums {0,
// 0.5, 1}. An offset of 0.2 therefore falls to particle 1 and 0.9 to particle 2.
TEST(Residual, DeterministicBlockThenSystematicRemainder) {
    for (double f : {0.2, 0.9}) {  // the offset lands on particle 1 or 2
        standin::reset({f});
        std::vector<double> w{0.5, 0.25, 0.25};
        std::vector<int> ids(2, -7);
        EXPECT_EQ(residual_resample(3, w.data(), 2, ids.data(), 3), 0);
        EXPECT_EQ(ids[0], 0);
        EXPECT_EQ(ids[1], f < 0.5 ? 1 : 2);
        EXPECT_EQ(w, (std::vector<double>{0, 0.5, 1.0}));
        ASSERT_EQ(standin::draws().size(), 1u);
        // The step is 1 over the one id still to fill, not 1 over nI, which would be 0.5.
        EXPECT_EQ(standin::draws()[0].hi, 1);
        EXPECT_TRUE(standin::printed().empty());
    }
}

TEST(Residual, UnlistedSchemeStopsAfterNormalising) {
    standin::reset();
    std::vector<double> w{0.5, 0.25, 0.25};
    std::vector<int> ids(2, -7);
    residual_resample(3, w.data(), 2, ids.data(), 7);
    EXPECT_EQ(ids, (std::vector<int>{0, -7}));
    // These are normalised remainders, not running sums, since no scheme ran to accumulate them.
    EXPECT_EQ(w, (std::vector<double>{0, 0.5, 0.5}));
    EXPECT_EQ(standin::printed(), std::vector<std::string>{kNoMatch});
    EXPECT_EQ(standin::count(Call::Runif), 0);
}

TEST(Residual, WholeCountsLeaveNoRemainder) {
    for (int scheme : {1, 2, 3}) {
        standin::reset();
        std::vector<double> w{0.5, 0.5};
        std::vector<int> ids(2, -7);
        residual_resample(2, w.data(), 2, ids.data(), scheme);
        EXPECT_EQ(ids, (std::vector<int>{0, 1}));
        // Every remainder is 0, so normalising divides 0 by 0.
        EXPECT_TRUE(std::isnan(w[0]) && std::isnan(w[1]));
        // Systematic draws its single offset even when no id remains, while the other two draw
        // once per point.
        EXPECT_EQ(standin::count(Call::Runif), scheme == 3 ? 1 : 0);
        EXPECT_TRUE(standin::printed().empty());
    }
}

// The products 2.5 and 7.5 give counts 2 and 7, so nine ids are fixed and one is left. With a
// single point, all three schemes draw from [0, 1], which is why one expected id serves them all.
TEST(Residual, EachSchemeDrawsTheRemainderFromRemainders) {
    for (int scheme : {1, 2, 3}) {
        standin::reset({0.7});
        std::vector<double> w{0.25, 0.75};
        std::vector<int> ids(10, -7);
        residual_resample(2, w.data(), 10, ids.data(), scheme);
        EXPECT_EQ(std::vector<int>(ids.begin(), ids.begin() + 9),
                  (std::vector<int>{0, 0, 1, 1, 1, 1, 1, 1, 1}));
        EXPECT_EQ(ids[9], 1);  // 0.7 of the normalised remainders [0.5, 0.5]
        EXPECT_EQ(w, (std::vector<double>{0.5, 1.0}));
        EXPECT_EQ(standin::count(Call::Runif), 1);
    }
}

// Counts adding up to more than nI: the message comes before any id, at most
// nI ids are written, nothing is drawn and w holds the normalised remainders.
TEST(Residual, TooManyDeterministicCopies) {
    // The counts are {2, 2} for the first case and {3, 3} for the second, cut off after nI ids. In
    // the third, -3 * 0.5 truncates to -1 twice, and the sum of -2 still exceeds -3, so the
    // message appears though there is no id to write.
    struct Case { std::vector<double> w; int nI; std::vector<int> ids; };
    for (const Case &c : std::vector<Case>{{{1, 1}, 2, {0, 0}}, {{0.75, 0.75}, 4, {0, 0, 0, 1}},
                                           {{0.5, 0.5}, -3, {-7, -7}}}) {
        standin::reset();
        std::vector<double> w = c.w;
        std::vector<int> ids(2, -7);
        if (c.nI > 2) ids.resize(c.nI, -7);
        residual_resample(2, w.data(), c.nI, ids.data(), 3);
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(standin::printed(), std::vector<std::string>{kTooMany});
        // Each scheme fetches the generator state before drawing, so no Get means the remainder
        // stage was never entered.
        EXPECT_EQ(standin::count(Call::Get), 0);
    }
}

// A product of exactly 2^31 is the first that no int holds: its count
// saturates, so the copies outnumber nI and the message is printed.
TEST(Residual, CountOfTwoToThe31Saturates) {
    standin::reset();
    // The second weight adds a count of 1 to the saturated one, so the total no longer fits in an
    // int.
    std::vector<double> w{1073741824.0, 0.5};  // 2 * 2^30 = 2^31
    std::vector<int> ids(2, -7);
    residual_resample(2, w.data(), 2, ids.data(), 3);
    EXPECT_EQ(standin::printed(), std::vector<std::string>{kTooMany});
    EXPECT_EQ(ids, (std::vector<int>{0, 0}));
}

// Products that no int can hold, or NaN, must not make the count undefined.
TEST(Residual, UnrepresentableProductsAreSafe) {
    const double inf = std::numeric_limits<double>::infinity();
    // NaN counts as 0, leaving {0, 2, 2}, which exactly fills the four ids. The positive extremes
    // saturate high and take the path with too many copies; the negative ones saturate low and
    // leave no deterministic block.
    for (double bad : {std::nan(""), inf, -inf, 1e300, -1e300}) {
        standin::reset();
        std::vector<double> w{bad, 0.5, 0.5};
        std::vector<int> ids(4, -7);
        residual_resample(3, w.data(), 4, ids.data(), 3);
        // Only the range is checked: an id is either untouched or a valid particle index.
        for (int id : ids) EXPECT_TRUE(id == -7 || (id >= 0 && id <= 2));
    }
}

TEST(Resample, MethodCodesRunTheirRoutine) {
    for (int method = 1; method <= 6; method++) {
        std::vector<double> w{0.1, 0.2, 0.3, 0.4}, w_ref = w;
        std::vector<int> ids(7, -7), ids_ref = ids;
        standin::reset();
        resample(4, w.data(), 7, ids.data(), method);
        // Taken before the next reset, which clears the record.
        auto calls = standin::calls().size();
        // Resetting again replays the same draws, so the direct call can be compared id for id
        // with the dispatched one.
        standin::reset();
        if (method <= 3) {
            int (*f[])(int, double *, int, int *) = {stratified_resample, multinomial_resample, systematic_resample};
            f[method - 1](4, w_ref.data(), 7, ids_ref.data());
        } else {
            // Codes 4 to 6 are residual resampling with remainder schemes 1 to 3.
            residual_resample(4, w_ref.data(), 7, ids_ref.data(), method - 3);
        }
        EXPECT_EQ(ids, ids_ref) << method;
        EXPECT_EQ(w, w_ref) << method;
        EXPECT_EQ(standin::calls().size(), calls) << method;
    }
}

TEST(Resample, OtherCodesDoNothing) {
    for (int method : {0, -1, 7, 1000}) {
        standin::reset();
        std::vector<double> w{0.5, 0.5};
        std::vector<int> ids(2, -7);
        EXPECT_EQ(resample(2, w.data(), 2, ids.data(), method), 0);
        EXPECT_EQ(w, (std::vector<double>{0.5, 0.5}));
        EXPECT_EQ(ids, (std::vector<int>{-7, -7}));
        // Printed messages are recorded as calls too, so an unlisted method must be silent, unlike
        // an unlisted residual scheme.
        EXPECT_TRUE(standin::calls().empty());
    }
}

}  // namespace
