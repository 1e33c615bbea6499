// .C faces of the weight statistics: each dereferences its scalars, calls
// the routine of the same name and writes any value to value_out.
#include "tavrin.h"

void renormalize_R(double *w, int *len, int *log_scale) { renormalize(w, *len, *log_scale); }
void ess_R(int *len, double *w, double *value_out) { *value_out = ess(*len, w); }
void cov2_R(int *len, double *w, double *value_out) { *value_out = cov2(*len, w); }
void entropy_R(int *len, double *w, double *value_out) { *value_out = entropy(*len, w); }
