#include "tavrin.h"
#include "points.h"

// Maps each point to the first particle whose running weight total reaches
// it, in one forward walk over sorted points and running sums.  w becomes its
// running sums, u is sorted in place if it was not, ids come out nondecreasing.
int inverse_cdf_weights(int nW, double *w, int nU, double *u, int *ids) {
    if (nU >= 2 && !is_increasing(nU, u)) sort_points(nU, u);
    cumulative_sum(nW, w);
    if (nU <= 0 || nW <= 0) return 0;

    // Rounding can leave the last running total just below 1, so a point
    // above it stays at the last particle instead of walking off the end.
    const int last = nW - 1;
    int k = 0;
    double c = w[0];  // c == w[k], the running total through particle k
    for (int j = 0; j < nU; j++) {
        // A point equal to a running total maps to that particle; a NaN
        // point never advances the cursor.
        while (u[j] > c && k < last) c = w[++k];
        ids[j] = k;
    }
    return 0;
}
