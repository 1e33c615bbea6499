#include <cmath>

#include "tavrin.h"

// The three measures take the weights as given (meant to add up to 1) and
// keep the IEEE results at their limits.

// Effective sample size: from 1 (one particle holds all) to len (equal weights).
double ess(int len, const double *w) {
    double ss = 0;
    for (int k = 0; k < len; k++) ss += w[k] * w[k];
    return 1 / ss;
}

// Sample variance of the weights (divisor len - 1) over their squared mean.
// Fewer than two weights give NaN.
double cov2(int len, const double *w) {
    double s = 0;
    for (int k = 0; k < len; k++) s += w[k];
    double mean = s / len;
    double ss = 0;
    for (int k = 0; k < len; k++) ss += (w[k] - mean) * (w[k] - mean);
    return (ss / (static_cast<double>(len) - 1)) / (mean * mean);
}

// Entropy in bits.  A zero weight gives NaN (0 * -Inf); no weights give -0.
double entropy(int len, const double *w) {
    double s = 0;
    for (int k = 0; k < len; k++) s += w[k] * std::log2(w[k]);
    return -s;
}
