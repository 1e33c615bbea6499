// Private helpers of the resampling family.
#ifndef TAVRIN_POINTS_H
#define TAVRIN_POINTS_H

#include <cstddef>

// Sorts u ascending in place.  NaN points go last, so the sort is a valid
// strict weak ordering for every input and the finite points come out
// ascending whatever else the array holds.  scratch, when not nullptr, is
// nU ints that the sort may overwrite (the ids the walk writes next).
void sort_points(int nU, double *u, int *scratch);

// The running sums of w in place, left to right, as cumulative_sum makes
// them (nW >= 1).  Gives 1 when they never decrease and hold no NaN, that is
// when every weight is a nonnegative number: the fast paths rely on it.
int running_sums(int nW, double *w);

// The forward walk of the mapping over running sums c[0..last], for the
// points in the order given: ids[j] is where the cursor stands after point j.
// rise is what running_sums gave.
void walk_sums(int last, const double *c, int rise, int nU, const double *u, int *ids);

// running_sums and walk_sums for the nU points u0, u0 + step,
// (u0 + step) + step, ..., each the previous one plus step, made as the walk
// needs them: no scratch array.  step must be positive when nU >= 1.  With
// nW <= 0 nothing is read from w and no id is written.
void walk_steps(int nW, double *w, int nU, double u0, double step, int *ids);

// Where the walk stops for a point above the last running total: at the first
// of the particles that share the last total.  Rounding can leave that total
// a little below 1, and a point in the gap must go to a particle with weight,
// never to a trailing particle of weight 0.
inline int last_particle(int nW, const double *c) {
    int last = nW - 1;
    while (last > 0 && c[last - 1] == c[nW - 1]) last--;
    return last;
}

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

// The cursor after point x, from cursor k, for totals that never decrease:
// those below x come first, so counting four of them at a time finds how far
// the walk steps without a branch per particle.  A NaN x counts none.
inline int advance(const double *c, int last, int k, double x) {
    // k + 4 stays a particle even when all four totals lie below x (a point
    // above the last total, which rounding allows): the walk stops at last.
    while (k < last - 3) {
        int a = (c[k] < x) + (c[k + 1] < x) + (c[k + 2] < x) + (c[k + 3] < x);
        k += a;
        if (a < 4) return k;
    }
    while (k < last && c[k] < x) k++;
    return k;
}

// More than two particles to a point: the walk then steps with advance_far.
inline bool sparse(int last, int nU) { return static_cast<long long>(last) > 2LL * nU; }

// advance for points sparse among the particles (several particles a point
// on average): eight totals at a time, so a long step is rarely split.
inline int advance_far(const double *c, int last, int k, double x) {
    while (k < last - 7) {
        int a = (c[k] < x) + (c[k + 1] < x) + (c[k + 2] < x) + (c[k + 3] < x) +
                (c[k + 4] < x) + (c[k + 5] < x) + (c[k + 6] < x) + (c[k + 7] < x);
        k += a;
        if (a < 8) return k;
    }
    return advance(c, last, k, x);
}

// Over totals that never decrease, the walk needs no point but its own: each
// point has a key, the first particle reaching it (kNaNKey for a NaN).  Given
// the keys in drawing order, finish_keys rewrites them into the ids that the
// mapping gives for those points.  descent says whether some point was below
// the one before it: is_increasing failed, so the mapping sorts the points.
const int kNaNKey = -1;
void finish_keys(int nU, int *ids, int descent);

// Writes n copies of particle k at ids, where room ids are free (n <= room).
// Runs of a few copies, of unpredictable length, cost a mispredicted branch
// apiece when written one by one; so while there is room, four copies are
// written whatever n is, and the next run overwrites those beyond it.
inline void write_run(int *ids, int room, int n, int k) {
    int t = 0;
    if (room >= 4) {
        ids[0] = ids[1] = ids[2] = ids[3] = k;
        t = 4;
    }
    for (; t < n; t++) ids[t] = k;
}

// Scratch memory for one call, released with std::free; nullptr when there
// is none.  Large arrays come on pages that fault in seldom.
void *alloc_scratch(size_t bytes);

// Prints "C: <routine>: cannot allocate scratch memory" on R's console.
void report_no_scratch(const char *routine);

#endif
