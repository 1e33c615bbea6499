// The forward walk of the inverse-CDF mapping over the running sums of the
// weights: the sums themselves, where the walk stops, and the walk over
// given points or over points a fixed step apart.
#ifndef TAVRIN_WALK_H
#define TAVRIN_WALK_H

// The running sums of w in place, left to right, as cumulative_sum makes
// them (nW >= 1).  Gives 1 when they never decrease and hold no NaN, that is
// when every weight is a nonnegative number: the fast paths rely on it.
int running_sums(int nW, double *w);

// Where the walk stops for a point above the last running total: at the first
// of the particles that share the last total.  Rounding can leave that total
// a little below 1, and a point in the gap must go to a particle with weight,
// never to a trailing particle of weight 0.
inline int last_particle(int nW, const double *c) {
    int last = nW - 1;
    while (last > 0 && c[last - 1] == c[nW - 1]) last--;
    return last;
}

// The forward walk of the mapping over running sums c[0..last], for the
// points in the order given: ids[j] is where the cursor stands after point j.
// rise is what running_sums gave.
void walk_sums(int last, const double *c, int rise, int nU, const double *u, int *ids);

// running_sums and walk_sums for the nU points u0, u0 + step,
// (u0 + step) + step, ..., each the previous one plus step, made as the walk
// needs them: no scratch array.  step must be positive when nU >= 1.  With
// nW <= 0 nothing is read from w and no id is written.
void walk_steps(int nW, double *w, int nU, double u0, double step, int *ids);

#endif
