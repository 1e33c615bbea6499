// .C faces of the resampling family: each dereferences its scalars and calls
// the routine of the same name.
#include "tavrin.h"

// A .C routine returns nothing to R, so the flag goes out through value_out, while the status 0 of
// the routines below is dropped.
void is_increasing_R(int *len, double *vec, int *value_out) { *value_out = is_increasing(*len, vec); }
void cumulative_sum_R(int *len, double *vec) { cumulative_sum(*len, vec); }
// Counts {2, 0, 1} with *len = 3 give ids {0, 0, 2}.
void rep2id_R(int *rep, int *len, int *ids) { rep2id(rep, *len, ids); }

// ids follow the sorted points: u = {0.9, 0.1} over w = {0.5, 0.5} gives {0, 1}, not {1, 0}.
void inverse_cdf_weights_R(int *nW, double *w, int *nU, double *u, int *ids) {
    inverse_cdf_weights(*nW, w, *nU, u, ids);
}

void stratified_resample_R(int *nW, double *w, int *nI, int *ids) { stratified_resample(*nW, w, *nI, ids); }
void multinomial_resample_R(int *nW, double *w, int *nI, int *ids) { multinomial_resample(*nW, w, *nI, ids); }
void systematic_resample_R(int *nW, double *w, int *nI, int *ids) { systematic_resample(*nW, w, *nI, ids); }

void residual_resample_R(int *nW, double *w, int *nI, int *ids, int *scheme) {
    residual_resample(*nW, w, *nI, ids, *scheme);
}

void resample_R(int *nW, double *w, int *nI, int *ids, int *method) { resample(*nW, w, *nI, ids, *method); }
