#include <cmath>
#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "advance.h"
#include "keys.h"
#include "scratch.h"
#include "sort_points.h"
#include "walk.h"

// One uniform point in each of nI equal slices of [0, 1].  The points come
// out nondecreasing, so the mapping does not sort them, and when the running
// totals never decrease each point is mapped as it is drawn, inside the one
// bracket, with no array of points.  A generator that strays out of its
// slices (R's never does) may put a point below the one before it, and the
// mapping would then sort them: from the first point out of order on, each
// point is keyed to its particle and the keys are sorted instead.  Weights
// that are not all nonnegative numbers take the mapping as written, over the
// points kept in scratch memory.
namespace {

// From point i on, where a point x fell out of order or was NaN: each point
// is keyed to its particle (kNaNKey for a NaN) and finish_keys makes the ids.
void key_the_rest(const double *c, int last, int nI, int i, double x, int descent, int *ids) {
    for (;;) {
        ids[i] = x == x ? first_reaching(c, last, x) : kNaNKey;
        if (++i == nI) break;
        double prev = x;
        x = Rf_runif(static_cast<double>(i) / nI, static_cast<double>(i + 1) / nI);
        descent |= prev > x;  // false when either is NaN
    }
    PutRNGstate();  // R's stream has advanced past the nI draws
    finish_keys(nI, ids, descent);
}

// Draws the nI points and maps each as it comes, over totals that never
// decrease.  While the points ascend the cursor is the key, the first
// particle reaching the point, and next moves it on.  Each point is mapped
// once the next one is drawn: the steps of the walk then wait on no fresh
// number and run while R makes the next one (in R, a twentieth off the call).
template <int (*next)(const double *, int, int, double)>
void map_as_drawn(const double *c, int last, int nI, int *ids) {
    int k = 0;
    double prev = -HUGE_VAL, lo = 0;  // every number is at least -HUGE_VAL
    for (int i = 0; i < nI; i++) {
        double hi = static_cast<double>(i + 1) / nI;
        double x = Rf_runif(lo, hi);
        if (!(x >= prev)) {  // out of order, or NaN
            if (i > 0) ids[i - 1] = next(c, last, k, prev);
            key_the_rest(c, last, nI, i, x, prev > x, ids);
            return;
        }
        if (i > 0) ids[i - 1] = k = next(c, last, k, prev);
        prev = x;
        lo = hi;
    }
    if (nI > 0) ids[nI - 1] = next(c, last, k, prev);
    PutRNGstate();  // R's stream has advanced past the nI draws
}

}  // namespace

int stratified_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    // The points' scratch is asked for first in every case, so that a call
    // fails as it always has, before anything changes; it is touched (and
    // its pages faulted in) only by the mapping as written.
    double *u = static_cast<double *>(alloc_scratch(sizeof(double) * (nI > 0 ? nI : 1)));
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
            if (nI >= 2 && !is_increasing(nI, u)) sort_points(nI, u, ids);
            walk_sums(last_particle(nW, w), w, 0, nI, u, ids);
        }
        std::free(u);
        return 0;
    }
    std::free(u);
    const int last = last_particle(nW, w);
    if (sparse(last, nI)) map_as_drawn<advance_far>(w, last, nI, ids);
    else map_as_drawn<advance>(w, last, nI, ids);
    return 0;
}
