// Shared by the fuzz targets: arrays sized exactly (one malloc each, so the
// address sanitizer sees both edges of every array), values decoded from the
// fuzz input, and the invariants that every caller of the library relies on.
// A broken invariant aborts, and libFuzzer keeps the input that broke it.
#ifndef TAVRIN_FUZZ_H
#define TAVRIN_FUZZ_H

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "../host_standin.h"
#include "tavrin.h"

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace fuzz {

// n elements in a block of exactly n (none for a count of 0 or less).
template <class T> struct Array {
    int n;
    T *p;
    explicit Array(int count) : n(count > 0 ? count : 0), p(static_cast<T *>(std::malloc(sizeof(T) * n))) {}
    Array(const Array &) = delete;
    Array &operator=(const Array &) = delete;
    ~Array() { std::free(p); }
    T &operator[](int i) { return p[i]; }
    std::vector<T> copy() const { return std::vector<T>(p, p + n); }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Any double: the edges of the type, arbitrary bit patterns, and (most often)
// ordinary values in [0, 1] or just below 0.
inline double any_double(FuzzedDataProvider &in) {
    switch (in.ConsumeIntegralInRange(0, 13)) {
    case 0: return kNaN;
    case 1: return kInf;
    case 2: return -kInf;
    case 3: return 0.0;
    case 4: return -0.0;
    case 5: return std::numeric_limits<double>::denorm_min();
    case 6: return -std::numeric_limits<double>::denorm_min();
    case 7: return std::numeric_limits<double>::max();
    case 8: return 1.0;
    case 9: {
        uint64_t b = in.ConsumeIntegral<uint64_t>();
        double x;
        std::memcpy(&x, &b, sizeof x);
        return x;
    }
    case 10: return -in.ConsumeProbability<double>();
    default: return in.ConsumeProbability<double>();
    }
}

// A count of at most hi (hi >= 0): mostly from -2 up, sometimes far below 0,
// down to INT_MIN.
inline int any_count(FuzzedDataProvider &in, int hi) {
    switch (in.ConsumeIntegralInRange(0, 15)) {
    case 0: return INT_MIN;
    case 1: return -1 - static_cast<int>(in.ConsumeIntegral<uint16_t>());
    default: return in.ConsumeIntegralInRange(-2, hi);
    }
}

// Weights of any values; half the time scaled by their left-to-right sum,
// so that the running sums end a rounding error short of 1 or past it.
inline void fill_weights(FuzzedDataProvider &in, Array<double> &w) {
    for (int k = 0; k < w.n; k++) w[k] = any_double(in);
    if (in.ConsumeBool()) {
        double s = 0;
        for (int k = 0; k < w.n; k++) s += w[k];
        if (std::isfinite(s) && s != 0)
            for (int k = 0; k < w.n; k++) w[k] /= s;
    }
}

// The draws that the stand-in returns: fractions of each draw's interval, or
// (as a generator that misbehaves would return them) any doubles at all.  When
// the script runs out the stand-in goes on with its own fixed fractions.
inline void script_draws(FuzzedDataProvider &in, int max_draws) {
    bool values = in.ConsumeBool();
    std::vector<double> script(in.ConsumeIntegralInRange(0, std::max(max_draws, 1)));
    for (double &x : script) {
        if (values) x = any_double(in);
        else if (in.ConsumeBool()) x = in.ConsumeBool() ? 0.0 : 1.0;
        else x = in.ConsumeProbability<double>();
    }
    standin::reset(script, values ? standin::Mode::Value : standin::Mode::Fraction);
}

const int kUnwritten = INT_MIN;  // what the targets fill ids with

// The arrays of one resampling call, decoded in the same order by every
// target: nI, nW (at least 1 when there are ids), the weights, then the
// draws.  ids start as kUnwritten.
struct Resampling {
    int nI, nW;
    Array<double> w;
    Array<int> ids;
    explicit Resampling(FuzzedDataProvider &in)
        : nI(any_count(in, 1024)),
          nW(nI >= 1 ? in.ConsumeIntegralInRange(1, 256) : any_count(in, 256)),
          w(nW),
          ids(nI) {
        fill_weights(in, w);
        for (int j = 0; j < ids.n; j++) ids[j] = kUnwritten;
        script_draws(in, nI);
    }
};

inline bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

inline uint64_t bits(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// p holds exactly the doubles of v, bit for bit.
inline bool unchanged(const double *p, const std::vector<double> &v) {
    for (size_t k = 0; k < v.size(); k++)
        if (bits(p[k]) != bits(v[k])) return false;
    return true;
}

// Every id is a particle of the nW, and nondecreasing where promised.
inline void check_ids(const int *ids, int n, int nW, bool nondecreasing) {
    for (int j = 0; j < n; j++) {
        FUZZ_CHECK(ids[j] >= 0 && ids[j] <= nW - 1);
        if (nondecreasing && j) FUZZ_CHECK(ids[j - 1] <= ids[j]);
    }
}

// w holds the running sums of what it was, as a plain left-to-right double
// sum gives them; the first weight is left as it was.
inline void check_running_sums(const double *w, const std::vector<double> &before) {
    double c = 0;
    for (size_t k = 0; k < before.size(); k++) {
        c = k ? c + before[k] : before[0];
        FUZZ_CHECK(same(w[k], c));
    }
}

// The points in the order the mapping walks them: as they are when no pair is
// out of order (a pair with a NaN never is), else sorted with NaN last.
inline std::vector<double> walk_order(std::vector<double> u) {
    bool in_order = true;
    for (size_t j = 1; j < u.size(); j++) in_order = in_order && !(u[j - 1] > u[j]);
    if (!in_order) {
        auto end = std::partition(u.begin(), u.end(), [](double x) { return !std::isnan(x); });
        std::sort(u.begin(), end);
    }
    return u;
}

// The forward walk over the running sums, literally: for each point in turn
// the cursor steps on while the point lies above the total at it, never back,
// and stops at the first of the particles that share the last total.
inline void check_walk(const int *ids, const double *sums, int nW, const std::vector<double> &points) {
    if (points.empty()) return;  // nW may then be anything
    int last = nW - 1, k = 0;
    while (last > 0 && sums[last - 1] == sums[nW - 1]) last--;
    for (size_t j = 0; j < points.size(); j++) {
        while (points[j] > sums[k] && k < last) k++;
        FUZZ_CHECK(ids[j] == k);
    }
}

// The host record holds nothing but one bracket: GetRNGstate, n draws,
// PutRNGstate.
inline void check_one_bracket(int n_draws) {
    const std::vector<standin::Call> &calls = standin::calls();
    FUZZ_CHECK(calls.size() == static_cast<size_t>(n_draws) + 2);
    FUZZ_CHECK(calls.front().kind == standin::Call::Get);
    FUZZ_CHECK(calls.back().kind == standin::Call::Put);
    FUZZ_CHECK(standin::count(standin::Call::Runif) == n_draws);
}

// A basic scheme (1 stratified, 2 multinomial, 3 systematic) on nI ids: the
// draws its points need in one bracket, on the intervals it asks for, the
// weights as running sums, and the ids of the walk over the points: the draws
// themselves, or for the systematic scheme the offset drawn plus one step of
// 1 / nI after another.
inline void check_scheme(int scheme, int nW, const double *w, const std::vector<double> &w_before,
                         int nI, const int *ids) {
    int n_draws = scheme == 3 ? 1 : std::max(nI, 0);
    check_one_bracket(n_draws);
    std::vector<standin::Call> d = standin::draws();
    for (int i = 0; i < n_draws; i++) {
        double lo = scheme == 1 ? static_cast<double>(i) / nI : 0;
        double hi = scheme == 1 ? static_cast<double>(i + 1) / nI : scheme == 2 ? 1 : 1.0 / nI;
        FUZZ_CHECK(same(d[i].lo, lo) && same(d[i].hi, hi));
    }
    check_ids(ids, std::max(nI, 0), nW, true);
    check_running_sums(w, w_before);

    std::vector<double> points;
    if (scheme == 3) {
        for (double x = d[0].value; points.size() < static_cast<size_t>(std::max(nI, 0)); x += 1.0 / nI)
            points.push_back(x);
    } else {
        for (const standin::Call &c : d) points.push_back(c.value);
    }
    check_walk(ids, w, nW, walk_order(points));
}

const std::string kTooMany = "C: residual_resample: too many deterministic reps\n";
const std::string kNoMatch = "C: residual_resample: no match for residual resampling function\n";

// Residual resampling of nI ids: only its two messages; at most one bracket
// with its draws inside; every id written is a particle.  On the normal path
// every id is written, the deterministic block and the remainder block are
// each nondecreasing (not the two together), and, where the draws tell the
// remainder's size (one per id for schemes 1 and 2), the blocks split there.
inline void check_residual(int scheme, int nW, int nI, const int *ids) {
    std::vector<std::string> printed = standin::printed();
    for (const std::string &t : printed) FUZZ_CHECK(t == kTooMany || t == kNoMatch);
    bool too_many = std::count(printed.begin(), printed.end(), kTooMany) > 0;
    bool listed = scheme >= 1 && scheme <= 3;
    if (!too_many) FUZZ_CHECK(printed.size() == (listed ? 0u : 1u));

    const std::vector<standin::Call> &calls = standin::calls();
    int gets = standin::count(standin::Call::Get), puts = standin::count(standin::Call::Put);
    FUZZ_CHECK(gets == puts && gets <= 1);
    bool inside = false;
    for (const standin::Call &c : calls) {
        if (c.kind == standin::Call::Get) inside = true;
        if (c.kind == standin::Call::Put) inside = false;
        if (c.kind == standin::Call::Runif) FUZZ_CHECK(inside);
        if (c.kind == standin::Call::Print) FUZZ_CHECK(!inside);
    }

    int n = std::max(nI, 0);
    for (int j = 0; j < n; j++) FUZZ_CHECK(ids[j] == kUnwritten || (ids[j] >= 0 && ids[j] <= nW - 1));
    if (too_many || !listed) {
        if (!listed) FUZZ_CHECK(gets == 0);
        return;
    }
    FUZZ_CHECK(gets == 1);
    check_ids(ids, n, nW, false);
    int descents = 0;
    for (int j = 1; j < n; j++) descents += ids[j - 1] > ids[j];
    FUZZ_CHECK(descents <= 1);
    if (scheme == 3) {
        FUZZ_CHECK(standin::count(standin::Call::Runif) == 1);
        return;
    }
    int det = n - standin::count(standin::Call::Runif);
    FUZZ_CHECK(det >= 0);
    check_ids(ids, det, nW, true);
    check_ids(ids + det, n - det, nW, true);
}

}  // namespace fuzz

#endif
