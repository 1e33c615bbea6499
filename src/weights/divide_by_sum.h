// The division that ends the normalisation of weights, for renormalize and
// for residual resampling's remainders.  It lives with the weights, the
// family below resampling, so that both include it downward.
#ifndef TAVRIN_DIVIDE_BY_SUM_H
#define TAVRIN_DIVIDE_BY_SUM_H

// w[k] /= s for every k: the second half of renormalize, for a caller that
// has the left-to-right sum s already.  Two divisions a step: the compiler
// pairs them into one vector division at -O2, which halves the pass.  Each
// weight is still divided alone.
inline void divide_by_sum(double *w, int len, double s) {
    int k = 0;
    for (; k + 1 < len; k += 2) {
        w[k] /= s;
        w[k + 1] /= s;
    }
    if (k < len) w[k] /= s;
}

#endif
