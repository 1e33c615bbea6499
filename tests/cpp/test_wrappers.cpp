// Each .C wrapper leaves every array exactly as its routine does.
#include <gtest/gtest.h>

#include <vector>

#include "host_standin.h"
#include "tavrin.h"

namespace {

// Unsorted weights that add up to one. Tests copy them because the resampling routines overwrite
// their weight array.
const std::vector<double> kW{0.1, 0.35, 0.05, 0.3, 0.2};

TEST(Wrappers, ValuesTravelThroughValueOut) {
    std::vector<double> w = kW;
    int n = 5, truth = -1;
    is_increasing_R(&n, w.data(), &truth);
    EXPECT_EQ(truth, is_increasing(n, w.data()));
    // The three pairs must share one type for the braced list to deduce, so a diagnostic with
    // another signature can't join this loop. Starting out at -1, a value none of the three gives
    // for these weights, exposes a wrapper that writes nothing.
    for (auto pair : {std::make_pair(ess_R, ess), std::make_pair(cov2_R, cov2), std::make_pair(entropy_R, entropy)}) {
        double out = -1;
        pair.first(&n, w.data(), &out);
        EXPECT_EQ(out, pair.second(n, w.data()));
    }
}

TEST(Wrappers, ArraysMatchTheirRoutine) {
    int nW = 5, nI = 8, code = 0;
    // The counter itself is passed by address, so the loop also relies on resample_R leaving code
    // unchanged.
    for (code = 0; code <= 7; code++) {
        std::vector<double> w = kW, w_ref = kW;
        std::vector<int> ids(nI, -7), ids_ref(nI, -7);
        standin::reset();
        resample_R(&nW, w.data(), &nI, ids.data(), &code);
        // Resetting before both calls gives the wrapper and its routine the same draws; otherwise
        // the ids could differ for reasons unrelated to the wrapper.
        standin::reset();
        resample(nW, w_ref.data(), nI, ids_ref.data(), code);
        EXPECT_EQ(w, w_ref);
        EXPECT_EQ(ids, ids_ref);
    }
    using Scheme = void (*)(int *, double *, int *, int *);
    using Plain = int (*)(int, double *, int, int *);
    // Both arrays must keep this order: entries are paired by index, and s + 1 is later used as
    // the residual scheme code.
    Scheme wrap[] = {stratified_resample_R, multinomial_resample_R, systematic_resample_R};
    Plain plain[] = {stratified_resample, multinomial_resample, systematic_resample};
    for (int s = 0; s < 3; s++) {
        std::vector<double> w = kW, w_ref = kW;
        std::vector<int> ids(nI), ids_ref(nI);
        standin::reset();
        wrap[s](&nW, w.data(), &nI, ids.data());
        standin::reset();
        plain[s](nW, w_ref.data(), nI, ids_ref.data());
        EXPECT_EQ(ids, ids_ref);
        EXPECT_EQ(w, w_ref);
        // The residual pair reuses w and w_ref as the scheme left them, now running totals (about
        // 0.1, 0.45, 0.5, 0.8, 1) instead of weights. That suits a comparison of wrapper and
        // routine, as both sides start from equal arrays.
        int scheme = s + 1;
        standin::reset();
        residual_resample_R(&nW, w.data(), &nI, ids.data(), &scheme);
        standin::reset();
        residual_resample(nW, w_ref.data(), nI, ids_ref.data(), scheme);
        EXPECT_EQ(ids, ids_ref);
        EXPECT_EQ(w, w_ref);
    }
}

TEST(Wrappers, HelpersAndNormalisationMatchTheirRoutine) {
    std::vector<double> u{0.8, 0.1, 0.5}, u_ref = u, w = kW, w_ref = kW;
    std::vector<int> ids(3), ids_ref(3);
    int nW = 5, nU = 3, flag = 1;
    inverse_cdf_weights_R(&nW, w.data(), &nU, u.data(), ids.data());
    inverse_cdf_weights(nW, w_ref.data(), nU, u_ref.data(), ids_ref.data());
    EXPECT_EQ(u, u_ref);
    EXPECT_EQ(w, w_ref);
    EXPECT_EQ(ids, ids_ref);

    // Works on the arrays left by the call above, as renormalize does in turn, so an earlier
    // mismatch can show up again in later checks.
    cumulative_sum_R(&nW, w.data());
    cumulative_sum(nW, w_ref.data());
    EXPECT_EQ(w, w_ref);
    renormalize_R(w.data(), &nW, &flag);
    renormalize(w_ref.data(), nW, flag);
    EXPECT_EQ(w, w_ref);

    // The counts add up to 1 + 0 + 2 = 3, which is the room ids and ids_ref have; larger counts
    // would need larger arrays.
    std::vector<int> rep{1, 0, 2}, rep_ref = rep;
    int len = 3;
    rep2id_R(rep.data(), &len, ids.data());
    rep2id(rep_ref.data(), len, ids_ref.data());
    EXPECT_EQ(rep, rep_ref);
    EXPECT_EQ(ids, ids_ref);
}

}  // namespace
