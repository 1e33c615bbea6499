// Scratch memory: a call asks for it only on a path that uses it, and a call
// that needs it and cannot have it says so, closes R's stream bracket and
// leaves the ids it had not yet written as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host_standin.h"
#include "tavrin.h"

namespace {

using standin::Call;

const int kGuard = -7;

// Each Get closed by a Put before the next Get, and none left open.
bool bracket_balanced() {
    int open = 0;
    for (const Call &c : standin::calls()) {
        if (c.kind == Call::Get && open++ != 0) return false;
        if (c.kind == Call::Put && --open != 0) return false;
    }
    return open == 0;
}

// What a call leaves in its arrays.
struct Left {
    std::vector<double> w;
    std::vector<int> ids;
};

struct Case {
    const char *name;
    std::vector<double> w;
    int nI;
    std::function<void(int nW, double *w, int nI, int *ids)> call;
    std::vector<double> script = {};  // values returned as they are, when given
};

Left run(const Case &c, bool refuse) {
    standin::reset(c.script, c.script.empty() ? standin::Mode::Fraction : standin::Mode::Value);
    if (refuse) standin::refuse_scratch();
    Left r{c.w, std::vector<int>(c.nI > 0 ? c.nI : 1, kGuard)};
    c.call(static_cast<int>(r.w.size()), r.w.data(), c.nI, r.ids.data());
    return r;
}

auto residual(int scheme) {
    return [scheme](int nW, double *w, int nI, int *ids) { residual_resample(nW, w, nI, ids, scheme); };
}

// The usual paths: every weight a nonnegative number, points within their
// slices, no negative count.  A call that needs no scratch must not fail for
// want of it, so with every request refused it gives what it gives with
// them granted, and it makes no request.
TEST(Scratch, UsualPathsAskForNone) {
    const std::vector<double> w{0.25, 0.25, 0.5};
    const Case cases[] = {
        {"stratified", w, 5, stratified_resample},
        {"stratified, sparse points", std::vector<double>(8, 0.125), 3, stratified_resample},
        {"systematic", w, 5, systematic_resample},
        {"multinomial, no id", w, 0, multinomial_resample},
        {"multinomial, no particle", {}, 5, multinomial_resample},
        {"residual, stratified", {0.3, 0.3, 0.4}, 4, residual(1)},
        {"residual, systematic", {0.3, 0.3, 0.4}, 4, residual(3)},
    };
    for (const Case &c : cases) {
        Left granted = run(c, false);
        std::vector<Call> calls = standin::calls();
        EXPECT_TRUE(standin::scratch_requests().empty()) << c.name;
        Left refused = run(c, true);
        EXPECT_TRUE(standin::printed().empty()) << c.name;
        EXPECT_EQ(refused.ids, granted.ids) << c.name;
        EXPECT_EQ(refused.w, granted.w) << c.name;
        EXPECT_EQ(standin::calls().size(), calls.size()) << c.name;
        EXPECT_TRUE(bracket_balanced()) << c.name;
    }
}

// The paths that keep their points or counts in scratch memory, with every
// request refused: the routine's message, the bracket closed, and the ids
// from where the call needed the memory on left as they were.
TEST(Scratch, RefusedWhereNeededIsReportedAndWritesNoId) {
    const std::string strat = "C: stratified_resample: cannot allocate scratch memory\n";
    const std::string multi = "C: multinomial_resample: cannot allocate scratch memory\n";
    const std::string resid = "C: residual_resample: cannot allocate scratch memory\n";
    struct Refusal {
        Case c;
        std::string message;
        std::vector<int> ids;  // what the call leaves in ids
        std::vector<double> w;  // and in w
    };
    const std::vector<int> untouched(4, kGuard);
    const Refusal cases[] = {
        // the mapping as written, for a negative weight: nothing is drawn
        {{"stratified, signed weights", {0.75, -0.25, 0.5}, 4, stratified_resample}, strat, untouched, {0.75, 0.5, 1.0}},
        // the second point falls below the first: the ids of the points
        // before it are written, the rest are not
        {{"stratified, a generator that strays", {0.5, 0.5}, 4, stratified_resample, {0.6, 0.2, 0.7, 0.9}},
         strat, {1, kGuard, kGuard, kGuard}, {0.5, 1.0}},
        {{"multinomial", {0.5, 0.5}, 4, multinomial_resample}, multi, untouched, {0.5, 0.5}},
        // a negative count: neither w nor ids is written
        {{"residual, a negative count", {-0.25, 1.25}, 4, residual(1)}, resid, untouched, {-0.25, 1.25}},
        // the deterministic copies are written, and the remainders normalised,
        // before the multinomial stage
        {{"residual, multinomial", {0.5, 0.25, 0.25}, 5, residual(2)}, multi, {0, 0, 1, 2, kGuard}, {0.5, 0.25, 0.25}},
    };
    for (const Refusal &r : cases) {
        Left got = run(r.c, true);
        EXPECT_FALSE(standin::scratch_requests().empty()) << r.c.name;
        EXPECT_EQ(standin::printed(), std::vector<std::string>{r.message}) << r.c.name;
        EXPECT_TRUE(bracket_balanced()) << r.c.name;
        EXPECT_EQ(got.ids, r.ids) << r.c.name;
        EXPECT_EQ(got.w, r.w) << r.c.name;
    }
}

}  // namespace
