#include <cmath>

#include "tavrin.h"
#include "scale.h"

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

// Two divisions a step: the compiler pairs them into one vector division at
// -O2, which halves the pass.  Each weight is still divided alone.
void divide_by_sum(double *w, int len, double s) {
    int k = 0;
    for (; k + 1 < len; k += 2) {
        w[k] /= s;
        w[k + 1] /= s;
    }
    if (k < len) w[k] /= s;
}
