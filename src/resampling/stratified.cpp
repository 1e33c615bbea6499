#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "points.h"

// One uniform point in each of nI equal slices of [0, 1].  The points come
// out nondecreasing, so the mapping does not sort them, and when the running
// totals never decrease each point is mapped as it is drawn, inside the one
// bracket, with no array of points.  A generator that strays out of its
// slices (R's never does) may put a point below the one before it, and the
// mapping would then sort them: from the first point out of order on, each
// point is keyed to its particle and the keys are sorted instead.  Weights
// that are not all nonnegative numbers take the mapping as written, over the
// points kept in scratch memory.
int stratified_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    // The points' scratch is asked for first in every case, so that a call
    // fails as it always has, before anything changes; it is touched (and
    // its pages faulted in) only by the mapping as written.
    double *u = static_cast<double *>(std::malloc(sizeof(double) * (nI > 0 ? nI : 1)));
    if (!u) {
        PutRNGstate();
        report_no_scratch("stratified_resample");
        return 0;
    }
    int rise = nW >= 1 && running_sums(nW, w);  // nothing is read from w when nW <= 0
    if (!rise) {
        for (int i = 0; i < nI; i++)
            u[i] = Rf_runif(static_cast<double>(i) / nI, static_cast<double>(i + 1) / nI);
        PutRNGstate();  // R's stream has advanced past the nI draws
        if (nW >= 1 && nI >= 1) {
            if (nI >= 2 && !is_increasing(nI, u)) sort_points(nI, u);
            walk_sums(last_particle(nW, w), w, 0, nI, u, ids);
        }
        std::free(u);
        return 0;
    }
    std::free(u);
    const int last = last_particle(nW, w);
    int k = 0, clean = 1, descent = 0;  // clean: the points so far ascend and hold no NaN
    double prev = 0, lo = 0;
    for (int i = 0; i < nI; i++) {
        double hi = static_cast<double>(i + 1) / nI;
        double x = Rf_runif(lo, hi);
        descent |= i > 0 && prev > x;
        clean &= x >= prev || i == 0;  // false for NaN
        clean &= x == x;
        // While the points ascend, the cursor is the key: the first
        // particle reaching the point.
        ids[i] = clean ? (k = advance(w, last, k, x)) : x == x ? first_reaching(w, last, x) : kNaNKey;
        prev = x;
        lo = hi;
    }
    PutRNGstate();  // R's stream has advanced past the nI draws
    if (!clean) finish_keys(nI, ids, descent);
    return 0;
}
