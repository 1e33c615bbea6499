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
 *  - Each routine that gives a value has a wrapper `name_R` for R's .C
 *    interface: every argument is a pointer, and the value is written to
 *    the trailing `value_out`.  A wrapper does exactly what its routine does.
 *
 * The 14 plain routines are listed once, in TAVRIN_PLAIN_ROUTINES: this
 * header declares them from that table, and tavrin_api.h (for other
 * packages) makes its tavrin_* functions from the same table.  An entry is
 * X(result, name, (parameters), (arguments)), or V(name, (parameters),
 * (arguments)) for a routine that gives nothing.
 */
#ifndef TAVRIN_PLAIN_ROUTINES
#define TAVRIN_PLAIN_ROUTINES(X, V) \
  /* Ordering and counting helpers */ \
  \
  /* qsort comparator on two doubles: 1, -1, or 0 (equal, or either is NaN). */ \
  X(int, compare_doubles, (const void *a, const void *b), (a, b)) \
  /* 1 if vec is nondecreasing (ties and NaN pairs pass), else 0. */ \
  X(int, is_increasing, (int len, const double *vec), (len, vec)) \
  /* vec[k] becomes vec[0] + ... + vec[k], in place.  Gives 0. */ \
  X(int, cumulative_sum, (int len, double *vec), (len, vec)) \
  /* Writes len ids, particle j repeated rep[j] times in particle order, and \
   * decreases the counts it uses.  Requires the positive counts to add up to \
   * at least len: rep has no length of its own to stop at.  Gives 0. */ \
  X(int, rep2id, (int *rep, int len, int *ids), (rep, len, ids)) \
  \
  /* Inverse-CDF mapping */ \
  \
  /* Sorts u ascending if it is not, turns w into its running sums, and writes \
   * for each point the first particle whose running sum reaches it.  A point \
   * above the last running sum (rounding can leave it short of 1) maps to the \
   * first particle that reaches that sum, never to trailing weights of 0. \
   * ids are nondecreasing.  Gives 0. */ \
  X(int, inverse_cdf_weights, (int nW, double *w, int nU, double *u, int *ids), (nW, w, nU, u, ids)) \
  \
  /* Basic resampling schemes: nI nondecreasing ids from nW weights adding up \
   * to 1, drawn from R's generator in one GetRNGstate/PutRNGstate bracket. \
   * w is left as its running sums.  Give 0. */ \
  X(int, stratified_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  X(int, multinomial_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  X(int, systematic_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  \
  /* Residual resampling */ \
  \
  /* floor(nI * w[k]) copies of each particle, then the rest drawn from the \
   * normalised remainders by scheme 1 (stratified), 2 (multinomial) or \
   * 3 (systematic).  w is left as the running sums of the normalised \
   * remainders.  Gives 0. */ \
  X(int, residual_resample, (int nW, double *w, int nI, int *ids, int scheme), (nW, w, nI, ids, scheme)) \
  \
  /* Method dispatcher */ \
  \
  /* method 1-3: stratified, multinomial, systematic; 4-6: residual with \
   * scheme 1-3.  Any other code does nothing.  Gives 0. */ \
  X(int, resample, (int nW, double *w, int nI, int *ids, int method), (nW, w, nI, ids, method)) \
  \
  /* Weight normalisation */ \
  \
  /* Scales w to add up to 1, in place; with log_scale nonzero, w holds natural \
   * log-weights and is exponentiated after subtracting its largest value. */ \
  V(renormalize, (double *w, int len, int log_scale), (w, len, log_scale)) \
  \
  /* Weight diagnostics (of weights that already add up to 1) */ \
  \
  /* Effective sample size, 1 / sum(w^2). */ \
  X(double, ess, (int len, const double *w), (len, w)) \
  /* Squared coefficient of variation: sample variance over squared mean. */ \
  X(double, cov2, (int len, const double *w), (len, w)) \
  /* Entropy in bits, -sum(w log2 w). */ \
  X(double, entropy, (int len, const double *w), (len, w))
#endif /* TAVRIN_PLAIN_ROUTINES */

/* tavrin_api.h takes only the table above, so that a client package does
 * not see the plain names. */
#if !defined(TAVRIN_H) && !defined(TAVRIN_TABLE_ONLY)
#define TAVRIN_H

#if defined(_WIN32)
#define TAVRIN_EXPORT __declspec(dllexport)
#else
#define TAVRIN_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The plain routines, for native code. */
#define TAVRIN_DECLARE(result, name, params, args) TAVRIN_EXPORT result name params;
#define TAVRIN_DECLARE_VOID(name, params, args) TAVRIN_EXPORT void name params;
TAVRIN_PLAIN_ROUTINES(TAVRIN_DECLARE, TAVRIN_DECLARE_VOID)
#undef TAVRIN_DECLARE
#undef TAVRIN_DECLARE_VOID

/* The wrappers for .C, one per routine that has one, with its arguments as
 * pointers and its value, if any, in the trailing value_out. */

/* Ordering and counting helpers */
TAVRIN_EXPORT void is_increasing_R(int *len, double *vec, int *value_out);
TAVRIN_EXPORT void cumulative_sum_R(int *len, double *vec);
TAVRIN_EXPORT void rep2id_R(int *rep, int *len, int *ids);

/* Inverse-CDF mapping */
TAVRIN_EXPORT void inverse_cdf_weights_R(int *nW, double *w, int *nU, double *u, int *ids);

/* Basic resampling schemes */
TAVRIN_EXPORT void stratified_resample_R(int *nW, double *w, int *nI, int *ids);
TAVRIN_EXPORT void multinomial_resample_R(int *nW, double *w, int *nI, int *ids);
TAVRIN_EXPORT void systematic_resample_R(int *nW, double *w, int *nI, int *ids);

/* Residual resampling */
TAVRIN_EXPORT void residual_resample_R(int *nW, double *w, int *nI, int *ids, int *scheme);

/* Method dispatcher */
TAVRIN_EXPORT void resample_R(int *nW, double *w, int *nI, int *ids, int *method);

/* Weight normalisation */
TAVRIN_EXPORT void renormalize_R(double *w, int *len, int *log_scale);

/* Weight diagnostics */
TAVRIN_EXPORT void ess_R(int *len, double *w, double *value_out);
TAVRIN_EXPORT void cov2_R(int *len, double *w, double *value_out);
TAVRIN_EXPORT void entropy_R(int *len, double *w, double *value_out);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
