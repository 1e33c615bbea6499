/*
 * tavrin_api.h: tavrin's plain routines for the C and C++ code of other
 * packages.  In the client package:
 *
 *   DESCRIPTION   LinkingTo: tavrin
 *                 Imports: tavrin
 *   NAMESPACE     importFrom(tavrin, resample)   (any import of tavrin)
 *   C or C++      #include <tavrin_api.h>
 *
 * The import in NAMESPACE is what loads tavrin's library before the client's.
 * Each tavrin_<routine> below takes exactly the arguments of the routine of
 * that name in tavrin.h and gives its result.  The first call looks the
 * routine up in the loaded tavrin library with R_FindSymbol() and keeps the
 * pointer; every later call is one call through that pointer.  Do not unload
 * tavrin's library while a client that has called it is loaded (an import
 * keeps R from unloading tavrin's namespace).
 *
 * If tavrin's library is not loaded, the call stops with an R error that
 * says what to add, and calls nothing:
 *  - from C, through Rf_error(), which jumps back to R: C has no frames to
 *    unwind;
 *  - from C++, by throwing std::runtime_error, so that the C++ frames in
 *    between are unwound (Rf_error() would jump over their destructors).
 *    An Rcpp function turns the exception into an R error; a C++ entry point
 *    of your own must catch it and call Rf_error() outside its C++ frames.
 *
 * The resamplers draw from R's generator in their own GetRNGstate() /
 * PutRNGstate() bracket.  If your code draws too (an Rcpp function that is
 * not exported with rng = false runs inside such a bracket), call
 * PutRNGstate() before calling a resampler and GetRNGstate() after it, so
 * that the two share one stream.  Call tavrin only from R's own thread.
 *
 *   tavrin_compare_doubles(a, b)                   qsort comparator of two doubles
 *   tavrin_is_increasing(len, vec)                 1 if vec is nondecreasing, else 0
 *   tavrin_cumulative_sum(len, vec)                vec becomes its running sums
 *   tavrin_rep2id(rep, len, ids)                   len ids from the counts rep
 *   tavrin_inverse_cdf_weights(nW, w, nU, u, ids)  the particle of each sorted point u
 *   tavrin_stratified_resample(nW, w, nI, ids)     nI ids, one point per slice
 *   tavrin_multinomial_resample(nW, w, nI, ids)    nI ids from independent points
 *   tavrin_systematic_resample(nW, w, nI, ids)     nI ids from one offset
 *   tavrin_residual_resample(nW, w, nI, ids, s)    copies, then the rest by scheme s (1-3)
 *   tavrin_resample(nW, w, nI, ids, method)        method 1-6, as resample()'s methods
 *   tavrin_renormalize(w, len, log_scale)          w scaled to add up to 1 (log-weights too)
 *   tavrin_ess(len, w)                             effective sample size
 *   tavrin_cov2(len, w)                            squared coefficient of variation
 *   tavrin_entropy(len, w)                         entropy in bits
 *
 * Ids are 0-based; the resamplers leave w as running sums.  tavrin.h says
 * what each routine does and rewrites.
 */
#ifndef TAVRIN_API_H
#define TAVRIN_API_H

/* The plain routines of tavrin.h, an entry each: X(result, name,
 * (parameters), (arguments)), or V(name, (parameters), (arguments)) for a
 * routine that gives nothing.  A client does not see tavrin.h itself, so
 * that the plain names stay out of its code; tavrin's own tests hold each
 * entry to the declaration there. */
#define TAVRIN_API_ROUTINES(X, V) \
  X(int, compare_doubles, (const void *a, const void *b), (a, b)) \
  X(int, is_increasing, (int len, const double *vec), (len, vec)) \
  X(int, cumulative_sum, (int len, double *vec), (len, vec)) \
  X(int, rep2id, (int *rep, int len, int *ids), (rep, len, ids)) \
  X(int, inverse_cdf_weights, (int nW, double *w, int nU, double *u, int *ids), (nW, w, nU, u, ids)) \
  X(int, stratified_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  X(int, multinomial_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  X(int, systematic_resample, (int nW, double *w, int nI, int *ids), (nW, w, nI, ids)) \
  X(int, residual_resample, (int nW, double *w, int nI, int *ids, int scheme), (nW, w, nI, ids, scheme)) \
  X(int, resample, (int nW, double *w, int nI, int *ids, int method), (nW, w, nI, ids, method)) \
  V(renormalize, (double *w, int len, int log_scale), (w, len, log_scale)) \
  X(double, ess, (int len, const double *w), (len, w)) \
  X(double, cov2, (int len, const double *w), (len, w)) \
  X(double, entropy, (int len, const double *w), (len, w))

/* Those tests take the table alone, without R's headers. */
#ifndef TAVRIN_API_TABLE_ONLY

#include <R_ext/Rdynload.h>

#ifdef __cplusplus
#include <stdexcept>
#include <string>
#else
#include <R_ext/Error.h>
#endif

#define TAVRIN_API_NOT_LOADED \
  ": the tavrin library is not loaded; add 'Imports: tavrin' and 'LinkingTo: tavrin' " \
  "to DESCRIPTION and 'importFrom(tavrin, resample)' to NAMESPACE"

/* The address of routine `name` in the loaded tavrin library; an R error,
 * never a null pointer, if there is none. */
static inline DL_FUNC tavrin_api_find(const char *name) {
  DL_FUNC fn = R_FindSymbol(name, "tavrin", 0);
  if (!fn) {
#ifdef __cplusplus
    throw std::runtime_error(std::string("tavrin_") + name + TAVRIN_API_NOT_LOADED);
#else
    Rf_error("tavrin_%s%s", name, TAVRIN_API_NOT_LOADED);
#endif
  }
  return fn;
}

/* One function per routine; `fn` keeps the address after the first call.
 * The cast goes through void (*)(void), the type that stands for any
 * function type. */
#define TAVRIN_API_SHIM(result, name, params, args) \
  static inline result tavrin_##name params { \
    static result(*fn) params = 0; \
    if (!fn) fn = (result(*) params)(void (*)(void))tavrin_api_find(#name); \
    return fn args; \
  }
#define TAVRIN_API_SHIM_VOID(name, params, args) \
  static inline void tavrin_##name params { \
    static void(*fn) params = 0; \
    if (!fn) fn = (void(*) params)(void (*)(void))tavrin_api_find(#name); \
    fn args; \
  }
TAVRIN_API_ROUTINES(TAVRIN_API_SHIM, TAVRIN_API_SHIM_VOID)
#undef TAVRIN_API_SHIM
#undef TAVRIN_API_SHIM_VOID

#endif /* TAVRIN_API_TABLE_ONLY */

#endif /* TAVRIN_API_H */
