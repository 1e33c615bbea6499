#include <cmath>
#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "advance.h"
#include "scratch.h"
#include "sort_points.h"
#include "walk.h"

// One uniform point in each of nI equal slices of [0, 1].  The points come
// out nondecreasing, so the mapping does not sort them, and when the running
// totals never decrease each point is mapped as it is drawn, inside the one
// bracket, with no array of points and no scratch memory.  Weights that are
// not all nonnegative numbers take the mapping as written, over the points
// kept in scratch memory; so does the rest of a call whose generator strays
// out of its slices (R's never does) and puts a point below the one before
// it (the mapping would then sort them) or a NaN.
namespace {

double slice_point(int i, int nI) {
    return Rf_runif(static_cast<double>(i) / nI, static_cast<double>(i + 1) / nI);
}

// The mapping as written over running totals c[0..last], with the nI >= 1
// points in scratch memory: sorted if they are not in order, then walked.
// The first `drawn` points have been drawn already: the last of them is x,
// and each one before it was mapped as it was drawn, over totals that never
// decrease, to particle ids[j].  Point j is kept as c[ids[j]], the total of
// that particle, which the walk maps to the same particle (the particle
// before it has a lower total, or the point would have stopped there); in
// the sort it can change places only with points of that particle, so the
// ids are those of the points as drawn.  Whether the points are in order
// cannot be read from the kept totals, though: a point above the last total
// is kept as that total, which need not lie above an x drawn below the
// point, and after a NaN no later pair tells.  So descent is 1 when x lies
// below the point drawn before it, and the points are then sorted.  When
// scratch memory cannot be had, the bracket is closed and no further id is
// written.
void map_kept(int last, const double *c, int rise, int nI, int drawn, double x, int descent, int *ids) {
    double *u = static_cast<double *>(alloc_scratch(sizeof(double) * nI));
    if (!u) {
        PutRNGstate();
        report_no_scratch("stratified_resample");
        return;
    }
    for (int j = 0; j + 1 < drawn; j++) u[j] = c[ids[j]];
    if (drawn > 0) u[drawn - 1] = x;
    for (int i = drawn; i < nI; i++) u[i] = slice_point(i, nI);
    PutRNGstate();  // R's stream has advanced past the nI draws
    if (nI >= 2 && (descent || !is_increasing(nI, u))) sort_points(nI, u, ids);
    walk_sums(last, c, rise, nI, u, ids);
    std::free(u);
}

// Draws the nI >= 1 points and maps each as it comes, over totals that never
// decrease.  While the points ascend the cursor is the first particle
// reaching the point, and next moves it on.  Each point is mapped once the
// next one is drawn: the steps of the walk then wait on no fresh number and
// run while R makes the next one (in R, a twentieth off the call).
template <int (*next)(const double *, int, int, double)>
void map_as_drawn(const double *c, int last, int nI, int *ids) {
    int k = 0;
    double prev = -HUGE_VAL, lo = 0;  // every number is at least -HUGE_VAL
    for (int i = 0; i < nI; i++) {
        double hi = static_cast<double>(i + 1) / nI;  // one division a point: lo is the last hi
        double x = Rf_runif(lo, hi);
        if (!(x >= prev)) {  // out of order, or NaN
            if (i > 0) ids[i - 1] = next(c, last, k, prev);
            map_kept(last, c, 1, nI, i + 1, x, prev > x, ids);  // prev > x is false for a NaN x
            return;
        }
        if (i > 0) ids[i - 1] = k = next(c, last, k, prev);
        prev = x;
        lo = hi;
    }
    ids[nI - 1] = next(c, last, k, prev);
    PutRNGstate();  // R's stream has advanced past the nI draws
}

}  // namespace

int stratified_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    int rise = nW >= 1 && running_sums(nW, w);  // nothing is read from w when nW <= 0
    if (nW < 1 || nI < 1) {  // no point to map: the draws only advance R's stream
        for (int i = 0; i < nI; i++) slice_point(i, nI);
        PutRNGstate();
        return 0;
    }
    const int last = last_particle(nW, w);
    if (!rise) map_kept(last, w, 0, nI, 0, 0, 0, ids);
    else if (sparse(last, nI)) map_as_drawn<advance_far>(w, last, nI, ids);
    else map_as_drawn<advance>(w, last, nI, ids);
    return 0;
}
