#include "tavrin.h"

// In-place running sum, left to right; vec[0] is left as it is.
int cumulative_sum(int len, double *vec) {
    if (len < 2) return 0;
    double c = vec[0];
    for (int i = 1; i < len; i++) {
        c += vec[i];
        vec[i] = c;  // c == vec[0] + ... + vec[i]
    }
    return 0;
}
