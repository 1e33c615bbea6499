/*
 * tavrin: resampling, normalisation and diagnostics of particle weights.
 *
 * Conventions shared by every routine below:
 *  - A count comes before its array: ess(len, w), resample(nW, w, nI, ids, ...).
 *    The exceptions are renormalize(w, len, log_scale) and rep2id(rep, len, ids).
 *  - Indices written to `ids` are 0-based positions in the weight vector.
 *  - The caller owns every array.  The resamplers leave `w` as its running
 *    sums, inverse_cdf_weights may reorder the points `u`, rep2id consumes
 *    the counts `rep`; each routine says what else it rewrites.
 *  - Nothing is validated: counts of 0 or less make the loops do nothing, and
 *    NaN and infinities pass through with their IEEE results.
 *  - Each routine but compare_doubles has a wrapper `name_R` for R's .C
 *    interface, declared beneath it: every argument is a pointer, and a value
 *    is written to the trailing `value_out`.  A wrapper does exactly what its
 *    routine does.
 *
 * Other packages call the plain routines through tavrin_api.h instead.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#if defined(_WIN32)
#define TAVRIN_EXPORT __declspec(dllexport)
#else
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Ordering and counting helpers */

/* qsort comparator on two doubles: 1, -1, or 0 (equal, or either is NaN). */
TAVRIN_EXPORT int compare_doubles(const void *a, const void *b);

/* 1 if vec is nondecreasing (ties and NaN pairs pass), else 0. */
TAVRIN_EXPORT int is_increasing(int len, const double *vec);
TAVRIN_EXPORT void is_increasing_R(int *len, double *vec, int *value_out);

/* vec[k] becomes vec[0] + ... + vec[k], in place.  Gives 0. */
TAVRIN_EXPORT int cumulative_sum(int len, double *vec);
TAVRIN_EXPORT void cumulative_sum_R(int *len, double *vec);

/* Writes len ids, particle j repeated rep[j] times in particle order, and
 * decreases the counts it uses.  Requires the positive counts to add up to
 * at least len: rep has no length of its own to stop at.  Gives 0. */
TAVRIN_EXPORT int rep2id(int *rep, int len, int *ids);
TAVRIN_EXPORT void rep2id_R(int *rep, int *len, int *ids);

/* Inverse-CDF mapping */

/* Sorts u ascending if it is not, turns w into its running sums, and writes
 * for each point the first particle whose running sum reaches it.  A point
 * above the last running sum (rounding can leave it short of 1) maps to the
 * first particle that reaches that sum, never to trailing weights of 0.
 * ids are nondecreasing.  Gives 0. */
TAVRIN_EXPORT int inverse_cdf_weights(int nW, double *w, int nU, double *u, int *ids);
TAVRIN_EXPORT void inverse_cdf_weights_R(int *nW, double *w, int *nU, double *u, int *ids);

/* Basic resampling schemes: nI nondecreasing ids from nW weights adding up
 * to 1, drawn from R's generator in one GetRNGstate/PutRNGstate bracket.
 * w is left as its running sums.  Give 0.  A call that needs scratch memory
 * (stratified, for weights that are not all nonnegative numbers;
 * multinomial, for its points) and cannot have it prints "C: <routine>:
 * cannot allocate scratch memory", closes the bracket and writes no id
 * (but for a generator that strays out of its slices, which R's never does:
 * then the ids of the stratified points before the stray are written). */
TAVRIN_EXPORT int stratified_resample(int nW, double *w, int nI, int *ids);
TAVRIN_EXPORT void stratified_resample_R(int *nW, double *w, int *nI, int *ids);
TAVRIN_EXPORT int multinomial_resample(int nW, double *w, int nI, int *ids);
TAVRIN_EXPORT void multinomial_resample_R(int *nW, double *w, int *nI, int *ids);
TAVRIN_EXPORT int systematic_resample(int nW, double *w, int nI, int *ids);
TAVRIN_EXPORT void systematic_resample_R(int *nW, double *w, int *nI, int *ids);

/* Residual resampling */

/* floor(nI * w[k]) copies of each particle, then the rest drawn from the
 * normalised remainders by scheme 1 (stratified), 2 (multinomial) or
 * 3 (systematic).  w is left as the running sums of the normalised
 * remainders.  Gives 0.  Only a negative count needs scratch memory: if it
 * cannot be had, the message is printed and neither w nor ids is written.
 * If the scheme cannot have its own, only the deterministic copies are. */
TAVRIN_EXPORT int residual_resample(int nW, double *w, int nI, int *ids, int scheme);
TAVRIN_EXPORT void residual_resample_R(int *nW, double *w, int *nI, int *ids, int *scheme);

/* Method dispatcher */

/* method 1-3: stratified, multinomial, systematic; 4-6: residual with
 * scheme 1-3.  Any other code does nothing.  Gives 0. */
TAVRIN_EXPORT int resample(int nW, double *w, int nI, int *ids, int method);
TAVRIN_EXPORT void resample_R(int *nW, double *w, int *nI, int *ids, int *method);

/* Weight normalisation */

/* Scales w to add up to 1, in place; with log_scale nonzero, w holds natural
 * log-weights and is exponentiated after subtracting its largest value. */
TAVRIN_EXPORT void renormalize(double *w, int len, int log_scale);
TAVRIN_EXPORT void renormalize_R(double *w, int *len, int *log_scale);

/* Weight diagnostics (of weights that already add up to 1) */

/* Effective sample size, 1 / sum(w^2). */
TAVRIN_EXPORT double ess(int len, const double *w);
TAVRIN_EXPORT void ess_R(int *len, double *w, double *value_out);

/* Squared coefficient of variation: sample variance over squared mean. */
TAVRIN_EXPORT double cov2(int len, const double *w);
TAVRIN_EXPORT void cov2_R(int *len, double *w, double *value_out);

/* Entropy in bits, -sum(w log2 w). */
TAVRIN_EXPORT double entropy(int len, const double *w);
TAVRIN_EXPORT void entropy_R(int *len, double *w, double *value_out);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
