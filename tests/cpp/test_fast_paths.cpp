// The fast paths of the mapping and of the three point schemes against the
// algorithm as written (plain loops, qsort with compare_doubles): the same
// ids, the same running sums, the same sorted points and the same host calls,
// on random and adversarial weights, points and draws.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../src/bridge/host.h"
#include "host_standin.h"
#include "tavrin.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// The literal algorithm.
namespace literal {

int increasing(int n, const double *u) {
    for (int i = 1; i < n; i++)
        if (u[i - 1] > u[i]) return 0;
    return 1;
}

// qsort with compare_doubles.  With a NaN among the points the comparator
// orders nothing and qsort's result is unspecified; the library puts NaN
// points last, so this does too.
void sort(int n, double *u) {
    int m = 0;
    std::vector<double> nans;
    for (int i = 0; i < n; i++)
        if (std::isnan(u[i])) nans.push_back(u[i]);
        else u[m++] = u[i];
    for (double x : nans) u[m++] = x;
    std::qsort(u, n - nans.size(), sizeof(double), compare_doubles);
}

void inverse_cdf(int nW, double *w, int nU, double *u, int *ids) {
    if (nU >= 2 && !increasing(nU, u)) sort(nU, u);
    if (nW >= 2) {
        double c = w[0];
        for (int k = 1; k < nW; k++) w[k] = c += w[k];
    }
    if (nU <= 0 || nW <= 0) return;
    // A point above the last total stops at the first particle sharing it.
    int last = nW - 1;
    while (last > 0 && w[last - 1] == w[nW - 1]) last--;
    int k = 0;
    double c = w[0];
    for (int j = 0; j < nU; j++) {
        while (u[j] > c && k < last) c = w[++k];
        ids[j] = k;
    }
}

int stratified(int nW, double *w, int nI, int *ids) {
    GetRNGstate();
    std::vector<double> u(nI > 0 ? nI : 1);
    for (int i = 0; i < nI; i++) u[i] = Rf_runif(static_cast<double>(i) / nI, static_cast<double>(i + 1) / nI);
    PutRNGstate();
    inverse_cdf(nW, w, nI, u.data(), ids);
    return 0;
}

int multinomial(int nW, double *w, int nI, int *ids) {
    GetRNGstate();
    std::vector<double> u(nI > 0 ? nI : 1);
    for (int i = 0; i < nI; i++) u[i] = Rf_runif(0, 1);
    PutRNGstate();
    inverse_cdf(nW, w, nI, u.data(), ids);
    return 0;
}

int systematic(int nW, double *w, int nI, int *ids) {
    double step = 1.0 / nI;
    GetRNGstate();
    std::vector<double> u(nI > 0 ? nI : 1);
    u[0] = Rf_runif(0, step);
    PutRNGstate();
    for (int i = 1; i < nI; i++) u[i] = u[i - 1] + step;
    inverse_cdf(nW, w, nI, u.data(), ids);
    return 0;
}

// Counts saturate at the ends of int and NaN counts 0, as the library
// defines them; the rest is the algorithm as written.
int residual(int nW, double *w, int nI, int *ids, int scheme) {
    std::vector<int> rep(nW > 0 ? nW : 1);
    long long det = 0;
    for (int k = 0; k < nW; k++) {
        double scaled = nI * w[k];
        rep[k] = std::isnan(scaled) ? 0 : scaled >= 2147483648.0 ? INT_MAX
               : scaled <= -2147483649.0 ? INT_MIN : static_cast<int>(scaled);
        w[k] = scaled - rep[k];
        det += rep[k];
    }
    bool too_many = det > nI;
    if (too_many) REprintf("C: residual_resample: too many deterministic reps\n");
    int nDet = static_cast<int>(std::max(0LL, std::min<long long>(det, nI)));
    for (int i = 0, j = 0; i < nDet;)
        if (rep[j] > 0) {
            rep[j]--;
            ids[i++] = j;
        } else {
            j++;
        }
    if (nW >= 1) {
        double s = 0;
        for (int k = 0; k < nW; k++) s += w[k];
        for (int k = 0; k < nW; k++) w[k] /= s;
    }
    if (too_many) return 0;
    int nR = nI - nDet;
    if (scheme == 1) stratified(nW, w, nR, ids + nDet);
    else if (scheme == 2) multinomial(nW, w, nR, ids + nDet);
    else if (scheme == 3) systematic(nW, w, nR, ids + nDet);
    else REprintf("C: residual_resample: no match for residual resampling function\n");
    return 0;
}

}  // namespace literal

// The same double, bit for bit, except that NaN matches any NaN.
bool same_bits(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::memcmp(&a, &b, sizeof a) == 0;
}

// Equal points are interchangeable in the sort, so a sorted 0 may be -0.
bool same_point(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// What a call leaves behind.  ids has a guard cell on each side.
struct Outcome {
    std::vector<double> w, u;
    std::vector<int> ids;
    std::vector<standin::Call> calls;
};

const int kGuard = -7;

// Empty vectors where the count is 0 or less, so that any read of w faults.
std::vector<int> guarded_ids(int n) { return std::vector<int>((n > 0 ? n : 0) + 2, kGuard); }

// The first difference between two outcomes, or "" when there is none.
std::string difference(const Outcome &want, const Outcome &got) {
    if (got.ids != want.ids) {
        for (size_t j = 0; j < got.ids.size(); j++)
            if (got.ids[j] != want.ids[j])
                return "ids[" + std::to_string(static_cast<long>(j) - 1) + "] is " + std::to_string(got.ids[j]) +
                       ", not " + std::to_string(want.ids[j]);
    }
    for (size_t k = 0; k < want.w.size(); k++)
        if (!same_bits(got.w[k], want.w[k])) return "w[" + std::to_string(k) + "] differs";
    for (size_t j = 0; j < want.u.size(); j++)
        if (!same_point(got.u[j], want.u[j])) return "u[" + std::to_string(j) + "] differs";
    if (got.calls.size() != want.calls.size()) return "a different number of host calls";
    for (size_t i = 0; i < want.calls.size(); i++) {
        const standin::Call &a = want.calls[i], &b = got.calls[i];
        if (a.kind != b.kind || !same_bits(a.lo, b.lo) || !same_bits(a.hi, b.hi) || !same_bits(a.value, b.value) ||
            a.text != b.text)
            return "host call " + std::to_string(i) + " differs";
    }
    return "";
}

// Weights of the kinds that matter to the walk.  Rounding makes the sums of
// the normalised ones fall a little short of 1 or exceed it by themselves.
std::vector<double> make_weights(const std::string &kind, int nW, std::mt19937_64 &rng) {
    std::vector<double> w(nW > 0 ? nW : 0);
    std::exponential_distribution<double> rexp;
    for (double &x : w) x = rexp(rng);
    double sum = 0;
    if (kind == "zeros")  // runs of zero weights, the first and the last among them
        for (size_t k = 0; k < w.size(); k++)
            if (k % 3 != 1 || k + 1 == w.size()) w[k] = 0;
    if (kind == "spike" && !w.empty()) {  // one particle holds nearly all: long strides
        for (double &x : w) x *= 1e-9;
        w[w.size() / 2] = 1;
    }
    for (double x : w) sum += x;
    for (double &x : w) x = sum > 0 ? x / sum : x;
    if (kind == "equal" && nW > 0) std::fill(w.begin(), w.end(), 1.0 / nW);  // totals tie with grid points
    if (kind == "short")
        for (double &x : w) x *= 0.999;
    if (kind == "over")
        for (double &x : w) x *= 1.001;
    for (size_t k = 0; k < w.size(); k++) {
        if (kind == "negative" && k % 5 == 2) w[k] = -w[k];
        if (kind == "nan" && k == w.size() / 2) w[k] = NaN;
        if (kind == "inf" && k == w.size() / 3) w[k] = Inf;
    }
    return w;
}

const char *kWeightKinds[] = {"rexp", "equal", "zeros", "spike", "short", "over", "negative", "nan", "inf"};

// How the stand-in draws: within the bounds (its own stream, or all at one
// end of them, which puts stratified and systematic points on the running
// totals of equal weights), or values returned as they are, in or out of
// [0, 1], NaN among them.
struct Draws {
    const char *name;
    standin::Mode mode;
    std::vector<double> (*script)(int nI, std::mt19937_64 &rng);
};

std::vector<double> repeat(std::vector<double> cycle, int n) {
    std::vector<double> s(n > 0 ? n : 1);
    for (size_t i = 0; i < s.size(); i++) s[i] = cycle[i % cycle.size()];
    return s;
}

const Draws kDraws[] = {
    {"stream", standin::Mode::Fraction, [](int, std::mt19937_64 &) { return std::vector<double>{}; }},
    {"low_ends", standin::Mode::Fraction, [](int n, std::mt19937_64 &) { return repeat({0.0}, n); }},
    {"high_ends", standin::Mode::Fraction, [](int n, std::mt19937_64 &) { return repeat({1.0}, n); }},
    {"wild", standin::Mode::Value,
     [](int n, std::mt19937_64 &) { return repeat({0.3, NaN, 1.5, -0.5, 0.0, -0.0, 1.0, Inf, -Inf, 0.7}, n); }},
    {"nan_first", standin::Mode::Value, [](int n, std::mt19937_64 &) { return repeat({NaN, 0.9, 0.2}, n); }},
    // ties and NaN, but no point below the one before it: the mapping must not sort
    {"ties_nan", standin::Mode::Value, [](int n, std::mt19937_64 &) { return repeat({0.5, 0.5, NaN, 0.25}, n); }},
    {"above_one", standin::Mode::Value, [](int n, std::mt19937_64 &) { return repeat({1.25, 0.5}, n); }},
    {"infinite", standin::Mode::Value, [](int n, std::mt19937_64 &) { return repeat({Inf}, n); }},
    // two points above every total, the second below the first, then a NaN
    // and points that ascend in [0, 1]: out of order at the start alone
    {"stray_high", standin::Mode::Value,
     [](int n, std::mt19937_64 &) {
         std::vector<double> s{Inf, std::numeric_limits<double>::max(), NaN};
         for (int j = 3; j < n; j++) s.push_back((j + 0.5) / n);
         return s;
     }},
    // thousands of points in a sliver of [0, 1]: an overfull bucket
    {"clustered", standin::Mode::Value,
     [](int n, std::mt19937_64 &rng) {
         std::vector<double> s(n > 0 ? n : 1);
         std::uniform_real_distribution<double> near(0.5, 0.5 + 1e-9);
         for (double &x : s) x = near(rng);
         return s;
     }},
};

using Scheme = int (*)(int, double *, int, int *);

struct SchemePair {
    const char *name;
    Scheme fast, literal;
};

const SchemePair kSchemes[] = {{"stratified", stratified_resample, literal::stratified},
                               {"multinomial", multinomial_resample, literal::multinomial},
                               {"systematic", systematic_resample, literal::systematic},
#define RESIDUAL(code)                                                                  \
    {"residual " #code, [](int nW, double *w, int nI, int *ids) { return residual_resample(nW, w, nI, ids, code); }, \
     [](int nW, double *w, int nI, int *ids) { return literal::residual(nW, w, nI, ids, code); }}
                               RESIDUAL(1), RESIDUAL(2), RESIDUAL(3), RESIDUAL(9)};  // 9: no such scheme
#undef RESIDUAL

Outcome run_scheme(Scheme f, const std::vector<double> &w, int nW, int nI, const Draws &d,
                   const std::vector<double> &script) {
    standin::reset(script, d.mode);
    Outcome o{w, {}, guarded_ids(nI), {}};
    EXPECT_EQ(f(nW, o.w.empty() ? nullptr : o.w.data(), nI, o.ids.data() + 1), 0);
    o.calls = standin::calls();
    return o;
}

class FastPaths : public testing::TestWithParam<const char *> {};

TEST_P(FastPaths, SchemesMatchTheLiteralAlgorithm) {
    const std::string kind = GetParam();
    std::mt19937_64 rng(2024);
    for (int nW : {0, -2, 1, 2, 5, 64, 1000, 4099})
        for (int nI : {0, -3, 1, 2, 3, 63, 64, 65, 127, 1000, 4099, 20000}) {
            std::vector<double> w = make_weights(kind, nW, rng);
            for (const Draws &d : kDraws) {
                std::vector<double> script = d.script(nI, rng);
                for (const SchemePair &s : kSchemes) {
                    Outcome want = run_scheme(s.literal, w, nW, nI, d, script);
                    Outcome got = run_scheme(s.fast, w, nW, nI, d, script);
                    std::string diff = difference(want, got);
                    ASSERT_EQ(diff, "") << s.name << ", " << d.name << " draws, nW " << nW << ", nI " << nI;
                }
            }
        }
}

// Points for the mapping itself, which the caller gets back sorted.
std::vector<double> make_points(const std::string &kind, int nU, const std::vector<double> &sums,
                                std::mt19937_64 &rng) {
    std::vector<double> u(nU > 0 ? nU : 0);
    std::uniform_real_distribution<double> unif(0, 1);
    for (double &x : u) x = unif(rng);
    if (kind == "sorted") std::sort(u.begin(), u.end());
    if (kind == "reversed") std::sort(u.rbegin(), u.rend());
    for (size_t j = 0; j < u.size(); j++) {
        if (kind == "on_totals" && !sums.empty()) u[j] = sums[j % sums.size()];  // ties, unsorted
        if (kind == "nan_inside" && j % 7 == 3) u[j] = NaN;                      // unsorted, NaN among them
        if (kind == "nan_sorted") u[j] = j % 5 == 4 ? NaN : (j + 0.5) / nU;      // ascends, but for the NaN
        if (kind == "outside" && j % 4 == 1) u[j] = j % 8 == 1 ? -0.25 : 1.5;
        if (kind == "signed_zeros") u[j] = j % 3 == 0 ? 0.0 : j % 3 == 1 ? -0.0 : 1.0;
        if (kind == "clustered") u[j] = 0.25 + unif(rng) * 1e-12;
        if (kind == "slice_edges") u[j] = (j % 1025) / 1024.0;  // every k / 1024, 0 and 1 among them
    }
    return u;
}

const char *kPointKinds[] = {"uniform",    "sorted",  "reversed",     "on_totals", "nan_inside",
                             "nan_sorted", "outside", "signed_zeros", "clustered", "slice_edges"};

// The first difference between the mapping and the literal one for w and u.
std::string mapping_difference(int nW, const std::vector<double> &w, int nU, const std::vector<double> &u) {
    Outcome want{w, u, guarded_ids(nU), {}}, got = want;
    literal::inverse_cdf(nW, want.w.data(), nU, want.u.data(), want.ids.data() + 1);
    EXPECT_EQ(inverse_cdf_weights(nW, got.w.empty() ? nullptr : got.w.data(), nU,
                                  got.u.empty() ? nullptr : got.u.data(), got.ids.data() + 1),
              0);
    return difference(want, got);
}

TEST_P(FastPaths, MappingMatchesTheLiteralAlgorithm) {
    const std::string kind = GetParam();
    std::mt19937_64 rng(7);
    for (int nW : {0, -1, 1, 2, 5, 64, 1000, 4099})
        for (int nU : {0, -2, 1, 2, 15, 16, 17, 63, 64, 65, 1000, 5000}) {
            std::vector<double> w = make_weights(kind, nW, rng);
            std::vector<double> sums = w;
            literal::inverse_cdf(nW, sums.data(), 0, nullptr, nullptr);
            for (const char *points : kPointKinds) {
                std::vector<double> u = make_points(points, nU, sums, rng);
                ASSERT_EQ(mapping_difference(nW, w, nU, u), "") << points << " points, nW " << nW << ", nU " << nU;
            }
        }
}

// Past some hundred thousand points the sort deals them into slices of
// [0, 1] first; the scheme and the mapping must not notice.
TEST(FastPathsManyPoints, MatchTheLiteralAlgorithm) {
    std::mt19937_64 rng(31);
    const int nW = 3000, nU = (1 << 17) + 3;
    std::vector<double> w = make_weights("rexp", nW, rng);
    std::vector<double> sums = w;
    literal::inverse_cdf(nW, sums.data(), 0, nullptr, nullptr);
    for (const char *points : kPointKinds) {
        std::vector<double> u = make_points(points, nU, sums, rng);
        ASSERT_EQ(mapping_difference(nW, w, nU, u), "") << points << " points";
    }
    // Many particles too, so that the residual remainders are many points.
    const int nWmany = 600000, nI = 160000;
    std::vector<double> many = make_weights("rexp", nWmany, rng);
    for (const Draws &d : kDraws) {
        std::vector<double> script = d.script(nI, rng);
        for (const SchemePair *s : {&kSchemes[1], &kSchemes[4]}) {  // multinomial, residual 2
            Outcome want = run_scheme(s->literal, many, nWmany, nI, d, script);
            Outcome got = run_scheme(s->fast, many, nWmany, nI, d, script);
            ASSERT_EQ(difference(want, got), "") << s->name << ", " << d.name << " draws";
        }
    }
}

// rep2id writes its runs four copies at a time; the counts and ids it
// leaves must be those of the loop as written.
TEST(Rep2idFastPath, MatchesTheLiteralLoop) {
    std::mt19937_64 rng(99);
    std::uniform_int_distribution<int> count(-2, 6);
    for (int nW : {1, 2, 3, 7, 100, 5000}) {
        std::vector<int> rep(nW);
        for (int &r : rep) r = count(rng);
        rep[nW - 1] = 5;  // the positive counts add up to at least 5
        int total = 0;
        for (int r : rep) total += r > 0 ? r : 0;
        for (int len : {-1, 0, 1, 2, 3, 4, 5, total / 2, total - 1, total}) {
            std::vector<int> want_rep = rep, got_rep = rep;
            std::vector<int> want = guarded_ids(len), got = want;
            for (int i = 0, j = 0; i < len;)
                if (want_rep[j] > 0) {
                    want_rep[j]--;
                    want[1 + i++] = j;
                } else {
                    j++;
                }
            EXPECT_EQ(rep2id(got_rep.data(), len, got.data() + 1), 0);
            ASSERT_EQ(got, want) << "nW " << nW << ", len " << len;
            ASSERT_EQ(got_rep, want_rep) << "nW " << nW << ", len " << len;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Weights, FastPaths, testing::ValuesIn(kWeightKinds),
                         [](const testing::TestParamInfo<const char *> &i) { return std::string(i.param); });

}  // namespace
