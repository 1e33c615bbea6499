// The sort of the mapping's points.
#ifndef TAVRIN_SORT_POINTS_H
#define TAVRIN_SORT_POINTS_H

// Sorts u ascending in place.  NaN points go last, so the sort is a valid
// strict weak ordering for every input and the finite points come out
// ascending whatever else the array holds.  scratch, when not nullptr, is
// nU ints that the sort may overwrite (the ids the walk writes next).
void sort_points(int nU, double *u, int *scratch);

#endif
