// Keys of points: the particle that the walk gives each point, found without
// walking, over running totals that never decrease.
#ifndef TAVRIN_KEYS_H
#define TAVRIN_KEYS_H

// The first particle whose running total reaches x, or the last particle if
// none does: where the walk from particle 0 stops for x.  The totals must
// never decrease; a NaN x gives particle 0, which the walk never leaves for it.
inline int first_reaching(const double *c, int last, double x) {
    int lo = 0, hi = last;  // the answer lies in [lo, hi]
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (c[mid] < x) lo = mid + 1;
        else hi = mid;
    }
    return lo;
}

// Over totals that never decrease, the walk needs no point but its own: each
// point has a key, the first particle reaching it (kNaNKey for a NaN).  Given
// the keys in drawing order, finish_keys rewrites them into the ids that the
// mapping gives for those points.  descent says whether some point was below
// the one before it: is_increasing failed, so the mapping sorts the points.
const int kNaNKey = -1;
void finish_keys(int nU, int *ids, int descent);

#endif
