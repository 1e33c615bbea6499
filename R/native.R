#' The native routines, called with .C
#'
#' The shared library `tavrin` exports 27 routines with C linkage. Thirteen
#' are wrappers for R's [.C()] interface, named after their routine with `_R`
#' appended; the other fourteen are the plain routines, for native code. The R
#' functions [resample()], [inverse_cdf()], [renormalize()], [ess()],
#' [cov2()] and [entropy()] check their arguments and then call these
#' wrappers; call the wrappers directly only where that layer is in the way.
#'
#' @section Conventions:
#' \itemize{
#'   \item **Arguments**: a count comes before its array (`nW, w`), except in
#'     `renormalize_R(w, len, log_scale)` and `rep2id_R(rep, len, ids)`.
#'     Counts, codes, flags and indices are integers: pass them as integer
#'     vectors (`3L`, [as.integer()]). Weights and points are doubles.
#'   \item **Indices are 0-based**: `ids` holds positions in `w` counted from
#'     0. Add 1 for R.
#'   \item **Results come back through the arguments.** `.C` copies every
#'     argument and returns the copies, as rewritten by the routine, in a list
#'     (name the arguments to pick them out with `$`). A value is written to
#'     the trailing `value_out`.
#'   \item **Nothing is checked.** A count longer than its vector reads or
#'     writes past it, and `options(CBoundsCheck = TRUE)` catches only
#'     writes. Weights must be nonnegative and add up to 1 (normalise them with
#'     `renormalize_R` first); `NA`, `NaN` and infinite values give their IEEE
#'     results. `.C` refuses them unless called with `NAOK = TRUE`.
#'   \item **Random numbers** come from R's generator, in one
#'     `GetRNGstate()`/`PutRNGstate()` bracket per call, so [set.seed()] makes
#'     every call reproducible.
#' }
#'
#' @section The .C wrappers:
#' \describe{
#'   \item{`is_increasing_R(len, vec, value_out)`}{`value_out` becomes 1 if
#'     `vec` is nondecreasing (ties and pairs with `NaN` pass), else 0.}
#'   \item{`cumulative_sum_R(len, vec)`}{`vec` becomes its running sums.}
#'   \item{`rep2id_R(rep, len, ids)`}{writes `len` ids, particle `j` repeated
#'     `rep[j]` times in particle order, and decreases the counts it uses.
#'     The positive counts must add up to at least `len`.}
#'   \item{`inverse_cdf_weights_R(nW, w, nU, u, ids)`}{sorts `u` ascending if
#'     it is not, turns `w` into its running sums, and writes for each point,
#'     in the order of the sorted points, the first particle whose running
#'     sum reaches it. A point above the last running sum goes to the first
#'     particle that reaches that sum: never to trailing weights of 0.}
#'   \item{`stratified_resample_R(nW, w, nI, ids)`}{writes `nI` nondecreasing
#'     ids from one uniform point in each of `nI` equal slices; `w` becomes
#'     its running sums. Draws `nI` numbers.}
#'   \item{`multinomial_resample_R(nW, w, nI, ids)`}{the same from `nI`
#'     independent uniform points. Draws `nI` numbers.}
#'   \item{`systematic_resample_R(nW, w, nI, ids)`}{the same from one uniform
#'     offset and points `1/nI` apart. Draws one number when `nI` is 1 or
#'     more. With `nI` of 0 it still asks R for its offset, on `[0, Inf)`,
#'     which R's generator answers with `NaN` without drawing: the stream
#'     does not move.}
#'   \item{`residual_resample_R(nW, w, nI, ids, scheme)`}{writes
#'     `floor(nI * w[k])` copies of particle `k`, then the rest drawn from the
#'     normalised remainders by scheme 1 (stratified), 2 (multinomial) or 3
#'     (systematic). `w` becomes the running sums of the normalised
#'     remainders; `ids` holds two nondecreasing blocks. Prints
#'     \dQuote{C: residual_resample: too many deterministic reps} when the
#'     copies outnumber `nI`, and \dQuote{C: residual_resample: no match for
#'     residual resampling function} for another scheme code.}
#'   \item{`resample_R(nW, w, nI, ids, method)`}{methods 1 to 3: stratified,
#'     multinomial, systematic; 4 to 6: residual with scheme 1 to 3. Any other
#'     code does nothing.}
#'   \item{`renormalize_R(w, len, log_scale)`}{`w` becomes `w / sum(w)`,
#'     summed left to right in double precision; with `log_scale` nonzero,
#'     `w` holds log-weights and becomes `exp(w - max(w))`, normalised.}
#'   \item{`ess_R(len, w, value_out)`}{`value_out` becomes `1 / sum(w^2)`;
#'     `w` is not changed (nor by the next two).}
#'   \item{`cov2_R(len, w, value_out)`}{`value_out` becomes the sample
#'     variance of `w` over its squared mean.}
#'   \item{`entropy_R(len, w, value_out)`}{`value_out` becomes
#'     `-sum(w * log2(w))`, `NaN` if a weight is 0.}
#' }
#'
#' @section The plain routines:
#' `compare_doubles`, `is_increasing`, `cumulative_sum`, `rep2id`,
#' `inverse_cdf_weights`, `stratified_resample`, `multinomial_resample`,
#' `systematic_resample`, `residual_resample`, `resample`, `renormalize`,
#' `ess`, `cov2` and `entropy` take the same arguments as their wrappers in
#' the same order, but counts, codes and flags by value; they return an
#' `int` (always 0, or the truth value of `is_increasing`), a `double` (the
#' diagnostics) or nothing (`renormalize`). `compare_doubles` is the `qsort()`
#' comparator of two doubles (1, -1, or 0 for equal values or a `NaN`) and has
#' no wrapper. They are declared in the header `tavrin.h` in
#' `system.file("include", package = "tavrin")`.
#'
#' @section From other packages' C and C++ code:
#' A package with `LinkingTo: tavrin` and `Imports: tavrin` in its
#' DESCRIPTION and an import of tavrin in its NAMESPACE (such as
#' `importFrom(tavrin, resample)`) calls the plain routines from its own C or
#' C++ code through the header `tavrin_api.h`: `tavrin_resample()`,
#' `tavrin_ess()` and so on, one for each routine, with its arguments. The
#' first call finds the routine in the loaded library and keeps its address.
#' The README's section \dQuote{From C or C++ in your own package} shows the
#' lines and an example, and the first lines of `tavrin_api.h` say what a call
#' does when tavrin is not loaded and how to share R's random-number stream
#' with the resamplers.
#'
#' @examples
#' w <- c(0.5, 0.25, 0.25)
#'
#' # Residual-systematic resampling (method 6) of 2 indices, 0-based.
#' set.seed(1)
#' out <- .C("resample_R", nW = 3L, w = w, nI = 2L, ids = integer(2),
#'           method = 6L, PACKAGE = "tavrin")
#' out$ids  # 0, then 1 or 2
#' out$w    # running sums of the normalised remainders: 0 0.5 1
#'
#' # Points of your own; they come back sorted, with their particles.
#' .C("inverse_cdf_weights_R", 3L, w, 2L, u = c(0.9, 0.1), ids = integer(2),
#'    PACKAGE = "tavrin")[c("u", "ids")]
#'
#' # Normalise, then take the effective sample size.
#' v <- .C("renormalize_R", w = c(2, 1, 1), 3L, 0L, PACKAGE = "tavrin")$w
#' .C("ess_R", 3L, v, value = double(1), PACKAGE = "tavrin")$value  # 2.666...
#' @name tavrin-native
#' @aliases is_increasing_R cumulative_sum_R rep2id_R inverse_cdf_weights_R
#'   stratified_resample_R multinomial_resample_R systematic_resample_R
#'   residual_resample_R resample_R renormalize_R ess_R cov2_R entropy_R
#'   compare_doubles is_increasing cumulative_sum rep2id inverse_cdf_weights
#'   stratified_resample multinomial_resample systematic_resample
#'   residual_resample
NULL
