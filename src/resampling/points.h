// Private helpers of the resampling family.
#ifndef TAVRIN_POINTS_H
#define TAVRIN_POINTS_H

// Sorts u ascending in place.  NaN points go last, so the sort is a valid
// strict weak ordering for every input and the finite points come out
// ascending whatever else the array holds.
void sort_points(int nU, double *u);

// Prints "C: <routine>: cannot allocate scratch memory" on R's console.
void report_no_scratch(const char *routine);

#endif
