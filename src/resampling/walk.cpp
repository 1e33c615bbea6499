#include "advance.h"
#include "walk.h"

// The forward walk of the inverse-CDF mapping, as written: a cursor k over
// the particles, and for each point in turn, step on while the point lies
// above the running total w[k]; the cursor never moves back and stops at the
// last particle.  Taken literally, the walk loses a mispredicted branch on
// almost every point.  When the running totals never decrease and the points
// ascend, the cursor at any point is simply the first particle whose total
// reaches that point, so the points can be cut into four quarters that are
// walked side by side, each from its own start, with a lookahead of four
// totals instead of a branch per particle.  Both give the same ids.

namespace {

// Shorter walks gain nothing from four cursors.
const int kQuarters = 64;

// The running sums of w in place, left to right (c == w[0] + ... + w[k]),
// and beside them the points that start the quarters: point j is x after j
// additions of step, and start[s] gets point s * q for s = 0..3.  The two
// chains of additions are independent, so in one loop they overlap.  With q
// of 0 only start[0] is set.  Gives 1 when the sums never decrease and hold
// no NaN, that is when every weight is a nonnegative number.
int sums_and_starts(int nW, double *w, int q, double x, double step, double start[4]) {
    int rise = w[0] >= 0;  // false for NaN
    double c = w[0];
    int j = 0, s = 1, end = 3 * q;  // end: the last quarter's start, < INT_MAX
    start[0] = x;
    int k = 1;
    for (; k < nW && j < end; k++) {
        rise &= w[k] >= 0;
        c += w[k];
        w[k] = c;
        x += step;
        if (++j == s * q) start[s++] = x;
    }
    for (; k < nW; k++) {
        rise &= w[k] >= 0;
        c += w[k];
        w[k] = c;
    }
    while (j < end) {
        x += step;
        if (++j == s * q) start[s++] = x;
    }
    return rise;
}

// 1 when u is nondecreasing and free of NaN (nU >= 2).
int ascending(int nU, const double *u) {
    int up = 1;
    for (int j = 1; j < nU; j++) up &= u[j - 1] <= u[j];
    return up;
}

// The first particle whose running total reaches x, or the last particle if
// none does: where the walk from particle 0 stops for x, and so where a
// quarter's cursor starts.  The totals must never decrease; a NaN x gives
// particle 0, which the walk never leaves for it.
int first_reaching(const double *c, int last, double x) {
    int lo = 0, hi = last;  // the answer lies in [lo, hi]
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (c[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Where the walk's points come from, standing at one of them: *p is that
// point and ++p moves on to the next.  The mapping's points are listed in an
// array; the systematic points are stepped, each the previous one plus step.
struct Listed {
    const double *u;
    double operator*() const { return *u; }
    void operator++() { ++u; }
};

struct Stepped {
    double x, step;
    double operator*() const { return x; }
    void operator++() { x += step; }
};

template <class Points>
void literal(int last, const double *c, int nU, Points p, int *ids) {
    int k = 0;
    double t = c[0];  // t == c[k], the running total through particle k
    for (int j = 0; j < nU; j++, ++p) {
        // A point equal to a running total maps to that particle; a NaN point
        // never advances the cursor.  A point above the last total stays at
        // last, the first particle that reaches that total.
        while (*p > t && k < last) t = c[++k];
        ids[j] = k;
    }
}

// Quarter s holds points s*q to s*q + q - 1, from at[s] on; the last one
// also the nU - 4q points after them.  next is advance, or advance_far for
// sparse points.
template <int (*next)(const double *, int, int, double), class Points>
void quarters(int last, const double *c, int nU, const Points at[4], int *ids) {
    int q = nU / 4;
    int *ids1 = ids + q, *ids2 = ids1 + q, *ids3 = ids2 + q;
    Points p0 = at[0], p1 = at[1], p2 = at[2], p3 = at[3];
    int k0 = first_reaching(c, last, *p0), k1 = first_reaching(c, last, *p1);
    int k2 = first_reaching(c, last, *p2), k3 = first_reaching(c, last, *p3);
    for (int i = 0; i < q; i++) {
        ids[i] = k0 = next(c, last, k0, *p0);
        ids1[i] = k1 = next(c, last, k1, *p1);
        ids2[i] = k2 = next(c, last, k2, *p2);
        ids3[i] = k3 = next(c, last, k3, *p3);
        ++p0;
        ++p1;
        ++p2;
        ++p3;
    }
    for (int j = 4 * q; j < nU; j++, ++p3) ids[j] = k3 = next(c, last, k3, *p3);
}

template <class Points>
void quartered(int last, const double *c, int nU, const Points at[4], int *ids) {
    if (sparse(last, nU)) quarters<advance_far>(last, c, nU, at, ids);
    else quarters<advance>(last, c, nU, at, ids);
}

}  // namespace

int running_sums(int nW, double *w) {
    double start[4];
    return sums_and_starts(nW, w, 0, 0, 0, start);
}

void walk_sums(int last, const double *c, int rise, int nU, const double *u, int *ids) {
    if (!rise || nU < kQuarters || !ascending(nU, u)) return literal(last, c, nU, Listed{u}, ids);
    int q = nU / 4;
    const Listed at[4] = {{u}, {u + q}, {u + 2 * q}, {u + 3 * q}};
    quartered(last, c, nU, at, ids);
}

// The points ascend (step > 0) and are NaN only all together, when u0 is:
// then every cursor stays at particle 0, as the literal walk's does.  Each
// quarter repeats the additions of the one chain from its start, so its
// points are those of the literal walk to the bit.
void walk_steps(int nW, double *w, int nU, double u0, double step, int *ids) {
    if (nW <= 0) return;
    double start[4];
    int q = nU >= kQuarters ? nU / 4 : 0;
    int rise = sums_and_starts(nW, w, q, u0, step, start);
    if (nU <= 0) return;
    int last = last_particle(nW, w);
    if (!rise || !q) return literal(last, w, nU, Stepped{u0, step}, ids);
    const Stepped at[4] = {{start[0], step}, {start[1], step}, {start[2], step}, {start[3], step}};
    quartered(last, w, nU, at, ids);
}
