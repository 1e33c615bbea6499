#include <cmath>

#include "tavrin.h"
#include "divide_by_sum.h"

// Scales w to add up to 1.  Log-weights are first brought out of log scale
// relative to their largest value, so the largest becomes exactly 1 and
// nothing overflows.  A zero sum gives NaN everywhere (0 / 0).
void renormalize(double *w, int len, int log_scale) {
    if (len <= 0) return;
    if (log_scale) {
        double m = w[0];  // a NaN in w[0] stays the maximum
        for (int k = 1; k < len; k++)
            if (w[k] > m) m = w[k];
        for (int k = 0; k < len; k++) w[k] = std::exp(w[k] - m);
    }
    double s = 0;
    for (int k = 0; k < len; k++) s += w[k];
    divide_by_sum(w, len, s);
}
