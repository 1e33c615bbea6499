#include "tavrin.h"
#include "sort_points.h"
#include "walk.h"

// Maps each point to the first particle whose running weight total reaches
// it, in one forward walk over sorted points and running sums.  w becomes its
// running sums, u is sorted in place if it was not, ids come out nondecreasing.
int inverse_cdf_weights(int nW, double *w, int nU, double *u, int *ids) {
    // ids is the sort's scratch only when the walk is sure to write it.
    if (nU >= 2 && !is_increasing(nU, u)) sort_points(nU, u, nW >= 1 ? ids : nullptr);
    if (nW <= 0) return 0;
    int rise = running_sums(nW, w);
    if (nU > 0) walk_sums(last_particle(nW, w), w, rise, nU, u, ids);
    return 0;
}
