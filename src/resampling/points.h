// Private helpers of the resampling family.
#ifndef TAVRIN_POINTS_H
#define TAVRIN_POINTS_H

// Sorts u ascending in place.  NaN points go last, so the sort is a valid
// strict weak ordering for every input and the finite points come out
// ascending whatever else the array holds.
void sort_points(int nU, double *u);

// The mapping after its sort: turns w into its running sums, then writes for
// each point, taken in the order given, the particle that the forward walk
// stops at (as inverse_cdf_weights describes).  With nW <= 0 nothing is read
// from w and no id is written.
void walk_points(int nW, double *w, int nU, const double *u, int *ids);

// The same for the nU points u0, u0 + step, (u0 + step) + step, ..., each
// the previous one plus step, made as the walk needs them: no scratch array.
// step must be positive when nU >= 1, so that the points never decrease.
void walk_steps(int nW, double *w, int nU, double u0, double step, int *ids);

// Prints "C: <routine>: cannot allocate scratch memory" on R's console.
void report_no_scratch(const char *routine);

#endif
