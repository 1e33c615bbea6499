// Private helper of the weights family, shared with residual resampling.
#ifndef TAVRIN_SCALE_H
#define TAVRIN_SCALE_H

// w[k] /= s for every k: the second half of renormalize, for a caller that
// has the left-to-right sum s already.
void divide_by_sum(double *w, int len, double s);

#endif
