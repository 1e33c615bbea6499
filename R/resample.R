#' Resample particle indices from weights
#'
#' Draws `n` particle indices from the weights `w` with one of six methods.
#' The weights are normalised first, so they need not add up to 1, and may be
#' given as natural logarithms. The random numbers come from R's own
#' generator, so [set.seed()] makes the result reproducible.
#'
#' @section Methods:
#' \describe{
#'   \item{`"stratified"`}{one uniform point in each of the `n` slices
#'     `[(i-1)/n, i/n)`;}
#'   \item{`"multinomial"`}{`n` independent uniform points (the spread of
#'     [sample.int()] with `replace = TRUE`);}
#'   \item{`"systematic"`}{one uniform offset in `[0, 1/n)`, then points
#'     `1/n` apart: a single random number per call;}
#'   \item{`"residual-stratified"`, `"residual-multinomial"`, `"residual-systematic"`}{
#'     particle `k` first gets `floor(n * w[k])` copies with no randomness;
#'     the few indices left are drawn from the remainders by the named scheme.}
#' }
#' Each point becomes the first particle whose running weight total reaches
#' it. Every method is unbiased: particle `k` gets `n * w[k]` copies on
#' average. A name may be abbreviated, as in [match.arg()].
#'
#' @section Order of the result:
#' The stratified, multinomial and systematic methods give the indices in
#' nondecreasing order. The residual methods give two blocks, each
#' nondecreasing: first the deterministic copies in particle order, then the
#' indices drawn from the remainders, which start again from low indices.
#'
#' @section Reproducibility:
#' For the same seed, `resample(w, n, method)` gives the indices that the
#' native routine `resample_R` gives for the same weights, plus one, when they
#' already add up to 1 (within \code{1e-12}); other weights, and log-weights,
#' are first normalised as `renormalize(w, log)` does, and the indices are
#' those that `resample_R` gives for the normalised weights:
#' ```
#' set.seed(1); a <- resample(w, n, "residual-systematic")
#' set.seed(1); b <- .C("resample_R", length(w), renormalize(w), as.integer(n),
#'                      ids = integer(n), 6L, PACKAGE = "tavrin")$ids + 1L
#' identical(a, b)
#' ```
#' The methods are numbered in the order listed above. When rounding leaves
#' the last running total a little below 1, a point above it goes to the last
#' particle of positive weight, never to a trailing particle of weight 0.
#'
#' The systematic method draws one random number per call, the stratified and
#' multinomial methods draw `n`, and the residual methods draw only for the
#' indices left after the deterministic copies. `n = 0` draws nothing.
#'
#' @param w weights: a numeric vector with at least one positive weight and no
#'   `NA`, `NaN`, negative or infinite values. They need not add up to 1.
#'   Integers, a matrix and numbers with a class of their own count by their
#'   values; factors, dates, date-times and time differences, whose classes
#'   say they are not numbers ([is.numeric()] is `FALSE`), are refused.
#' @param n the number of indices to draw: a single whole number from 0 to
#'   `.Machine$integer.max`.
#' @param method the name of the resampling method (see Methods).
#' @param log `TRUE` if `w` holds natural-log weights. They may be `-Inf` (a
#'   weight of 0) but not `NA`, `NaN` or `+Inf`; they are normalised by
#'   subtracting the largest first, so they never overflow.
#' @return An integer vector of `n` indices into `w`, 1-based.
#' @seealso [inverse_cdf()] to map points of your own, [ess()] to decide when
#'   to resample, [tavrin-native] for the native routines.
#' @examples
#' w <- c(0.1, 0.4, 0.2, 0.3)
#' set.seed(42)
#' resample(w)                          # systematic, 4 indices
#' resample(w, 10, "residual-stratified")
#' table(resample(w, 1000, "multinomial")) / 1000
#'
#' # log-weights that exp() would overflow
#' resample(c(1000, 1001, 1002), log = TRUE)
#' @export
resample <- function(w, n = length(w), method = "systematic", log = FALSE) {
  # Plain doubles with log = FALSE, the usual call, are judged here once, as
  # ready_weights() judges them, without its call and its list, a quarter of
  # resample() at ten particles: weights with a finite positive sum and none
  # below 0 are good (a finite sum has no NA, NaN or infinite term), and go
  # to the routine as they are when that sum is within sum_tolerance of 1.
  # Anything else, every fault included, goes through ready_weights(), which
  # names the fault.
  if (is.double(w) && !is.object(w) && is.logical(log) && length(log) == 1L && !is.na(log) && !log &&
      length(w) <= max_count && !is.na(total <- sum(w)) && total > 0 && total < Inf && min(w) >= 0) {
    # normalised(w, total) without its call when the sum cannot overflow.
    if (abs(total - 1) > sum_tolerance)
      w <- if (total <= half_double_max) normalised_weights(w, FALSE) else normalised(w, total)
  } else w <- ready_weights(w, log, TRUE)$w
  # A whole number n and a method by its full name, the usual call, are taken
  # without the calls of check_count() and match_name(), which would cost a
  # fifth of resample() at ten particles (bench/calls.R); anything else goes
  # through them.
  nI <- if (is.numeric(n) && length(n) == 1L && !is.object(n) && !is.na(n) && n >= 0 && n <= max_count &&
            floor(n) == n) as.integer(n) else check_count(n, "n", 0)
  code <- if (is.character(method) && length(method) == 1L) match(method, resample_methods) else NA
  if (is.na(code)) code <- match_name(method, resample_methods, "method")
  if (nI == 0L) return(integer(0))
  draw_ids(w, nI, code, "resample")
}

#' Map points of your own to particle indices
#'
#' The inverse-CDF mapping at the heart of every resampling method, for points
#' you choose: the same uniforms for two weight vectors (common random
#' numbers), quasi-random points, or a fixed grid. Each point becomes the
#' first particle whose running weight total reaches it.
#'
#' The weights are normalised first, as [renormalize()] does, unless they add up to 1 already. A point equal to
#' a running total maps to that particle, not the next one, so a particle of
#' weight 0 is never chosen, except the first particle by a point of exactly
#' 0. When rounding leaves the last running total a little below 1, a point
#' above it maps to the last particle of positive weight.
#'
#' @section Order of the result:
#' The points are taken in increasing order: element `j` of the result is the
#' particle for the `j`-th smallest point, `sort(u)[j]`, and the result is
#' nondecreasing. The indices in the order of `u` itself are
#' `inverse_cdf(w, u)[rank(u, ties.method = "first")]`.
#'
#' @param w weights, as for [resample()] with `log = FALSE`.
#' @param u points: a numeric vector of values in `[0, 1]`, no `NA`.
#' @return An integer vector of `length(u)` indices into `w`, 1-based,
#'   nondecreasing.
#' @seealso [resample()], which makes the points itself.
#' @examples
#' inverse_cdf(c(0.25, 0.25, 0.5), c(0.9, 0.1, 0.25, 0.5))  # 1 1 2 3
#'
#' # common random numbers: the same stratified points for two weight vectors
#' set.seed(1)
#' n <- 8
#' u <- (seq_len(n) - 1 + runif(n)) / n
#' inverse_cdf(c(1, 2, 3, 4), u)
#' inverse_cdf(c(1, 2, 3, 5), u)
#' @export
inverse_cdf <- function(w, u) {
  w <- ready_weights(w, FALSE, unit = TRUE)$w
  u <- check_points(u)
  if (length(u) == 0L) return(integer(0))
  map_points(w, u, "inverse_cdf")
}

#' @rdname resample
#' @format `resample_methods`: the names of the six methods, in the order of
#'   their codes in the native routine `resample_R` (1 to 6).
#' @export
resample_methods <- c("stratified", "multinomial", "systematic",
                      "residual-stratified", "residual-multinomial", "residual-systematic")

# The position of x in the names of a table of methods: x is one of them or
# an unambiguous abbreviation of one (exact names first, as match.arg()
# takes them).  The one resolver of the package's tables; anything else
# stops, naming the argument (and the function, when caller is given).
match_name <- function(x, names, arg, caller = NULL) {
  if (is.character(x) && length(x) == 1L && !is.na(code <- match(x, names))) return(code)
  name <- is.character(x) && length(x) == 1L && !is.na(x)
  code <- if (name && nzchar(x)) which(startsWith(names, x)) else integer(0)
  if (length(code) == 1L) return(code)
  if (length(code) > 1L)
    fail("%s'%s' \"%s\" is ambiguous: it abbreviates %s", in_caller(caller), arg, x,
         paste0("\"", names[code], "\"", collapse = ", "))
  fail("%s'%s' must be one of %s; not %s", in_caller(caller), arg, paste0("\"", names, "\"", collapse = ", "),
       if (name) sprintf("\"%s\"", x) else deparse(x)[1L])
}
