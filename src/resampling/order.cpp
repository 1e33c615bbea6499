#include "tavrin.h"

// Three-way comparison for qsort.  A NaN compares equal to everything.
int compare_doubles(const void *a, const void *b) {
    double x = *static_cast<const double *>(a);
    double y = *static_cast<const double *>(b);
    if (x > y) return 1;
    if (x < y) return -1;
    return 0;
}

// 1 unless some vec[i-1] > vec[i]; a pair with a NaN is never a descent.
int is_increasing(int len, const double *vec) {
    for (int i = 1; i < len; i++)
        if (vec[i - 1] > vec[i]) return 0;
    return 1;
}
