#include "points.h"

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

void literal_points(int last, const double *c, int nU, const double *u, int *ids) {
    int k = 0;
    double t = c[0];  // t == c[k], the running total through particle k
    for (int j = 0; j < nU; j++) {
        // A point equal to a running total maps to that particle; a NaN point
        // never advances the cursor.  A point above the last total stays at
        // last, the first particle that reaches that total.
        while (u[j] > t && k < last) t = c[++k];
        ids[j] = k;
    }
}

void literal_steps(int last, const double *c, int nU, double x, double step, int *ids) {
    int k = 0;
    double t = c[0];  // t == c[k]
    for (int j = 0; j < nU; j++) {
        while (x > t && k < last) t = c[++k];
        ids[j] = k;
        x += step;  // x == point j + 1
    }
}

// Quarter s holds points s*q to s*q + q - 1; the last one also the nU - 4q
// points after them.  next is advance, or advance_far for sparse points.
template <int (*next)(const double *, int, int, double)>
void quarter_points(int last, const double *c, int nU, const double *u, int *ids) {
    int q = nU / 4;
    const double *u1 = u + q, *u2 = u1 + q, *u3 = u2 + q;
    int *ids1 = ids + q, *ids2 = ids1 + q, *ids3 = ids2 + q;
    int k0 = first_reaching(c, last, u[0]), k1 = first_reaching(c, last, u1[0]);
    int k2 = first_reaching(c, last, u2[0]), k3 = first_reaching(c, last, u3[0]);
    for (int i = 0; i < q; i++) {
        ids[i] = k0 = next(c, last, k0, u[i]);
        ids1[i] = k1 = next(c, last, k1, u1[i]);
        ids2[i] = k2 = next(c, last, k2, u2[i]);
        ids3[i] = k3 = next(c, last, k3, u3[i]);
    }
    for (int j = 4 * q; j < nU; j++) ids[j] = k3 = next(c, last, k3, u[j]);
}

template <int (*next)(const double *, int, int, double)>
void quarter_steps(int last, const double *c, int nU, const double start[4], double step, int *ids) {
    int q = nU / 4;
    int *ids1 = ids + q, *ids2 = ids1 + q, *ids3 = ids2 + q;
    double x0 = start[0], x1 = start[1], x2 = start[2], x3 = start[3];
    int k0 = first_reaching(c, last, x0), k1 = first_reaching(c, last, x1);
    int k2 = first_reaching(c, last, x2), k3 = first_reaching(c, last, x3);
    for (int i = 0; i < q; i++) {
        ids[i] = k0 = next(c, last, k0, x0);
        ids1[i] = k1 = next(c, last, k1, x1);
        ids2[i] = k2 = next(c, last, k2, x2);
        ids3[i] = k3 = next(c, last, k3, x3);
        x0 += step;  // each quarter repeats the additions of the one chain
        x1 += step;
        x2 += step;
        x3 += step;
    }
    for (int j = 4 * q; j < nU; j++) {
        ids[j] = k3 = next(c, last, k3, x3);
        x3 += step;
    }
}

}  // namespace

int running_sums(int nW, double *w) {
    double start[4];
    return sums_and_starts(nW, w, 0, 0, 0, start);
}

void walk_sums(int last, const double *c, int rise, int nU, const double *u, int *ids) {
    if (!rise || nU < kQuarters || !ascending(nU, u)) literal_points(last, c, nU, u, ids);
    else if (sparse(last, nU)) quarter_points<advance_far>(last, c, nU, u, ids);
    else quarter_points<advance>(last, c, nU, u, ids);
}

// The points ascend (step > 0) and are NaN only all together, when u0 is:
// then every cursor stays at particle 0, as the literal walk's does.
void walk_steps(int nW, double *w, int nU, double u0, double step, int *ids) {
    if (nW <= 0) return;
    double start[4];
    int q = nU >= kQuarters ? nU / 4 : 0;
    int rise = sums_and_starts(nW, w, q, u0, step, start);
    if (nU <= 0) return;
    int last = last_particle(nW, w);
    if (!rise || !q) literal_steps(last, w, nU, u0, step, ids);
    else if (sparse(last, nU)) quarter_steps<advance_far>(last, w, nU, start, step, ids);
    else quarter_steps<advance>(last, w, nU, start, step, ids);
}
