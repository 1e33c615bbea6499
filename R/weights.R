#' Normalise weights to add up to 1
#'
#' Scales a weight vector so that it adds up to 1, also from natural-log
#' weights without overflow: these are first shifted so that the largest is 0,
#' then exponentiated, so the largest weight is never lost to overflow and
#' weights far below it underflow harmlessly to 0.
#'
#' This is the native routine `renormalize_R`: the weights are summed left to
#' right in double precision and each is divided by the sum. Linear weights
#' so large that their sum would overflow are first divided by the largest.
#'
#' @param w weights: a numeric vector with at least one positive weight and no
#'   `NA`, `NaN`, negative or infinite values.
#' @param log `TRUE` if `w` holds natural-log weights. They may be `-Inf` (a
#'   weight of 0) but not `NA`, `NaN` or `+Inf`.
#' @return A new numeric vector of the normalised weights, with the names of
#'   `w`; `w` itself is not changed.
#' @seealso [resample()], [ess()].
#' @examples
#' renormalize(c(1, 3))                    # 0.25 0.75
#' renormalize(c(1000, 1000), log = TRUE)  # 0.5 0.5, although exp(1000) is Inf
#' renormalize(c(-Inf, 0), log = TRUE)     # 0 1
#' @export
renormalize <- function(w, log = FALSE) {
  check_flag(log, "log")
  renormalized(check_weights(w, log)$w, log)
}

# renormalize_R on weights already checked: a new vector, w is not changed.
renormalized <- function(w, log) {
  .C("renormalize_R", w, length(w), as.integer(log), NAOK = TRUE, PACKAGE = "tavrin")[[1L]]
}

#' Diagnostics of a weight vector
#'
#' How uneven a set of particle weights is, computed on the normalised
#' weights \eqn{W_k}:
#' \describe{
#'   \item{`ess()`}{the effective sample size \eqn{1 / \sum_k W_k^2}{1 / sum_k W_k^2}: from 1
#'     (all weight on one particle) to the number of particles (equal
#'     weights). A particle filter commonly resamples when it falls below half
#'     the particles.}
#'   \item{`cov2()`}{the squared coefficient of variation: the sample variance
#'     of the weights (divisor \eqn{N - 1}) over their squared mean; 0 for
#'     equal weights, `NaN` for a single weight.}
#'   \item{`entropy()`}{\eqn{-\sum_k W_k \log_2 W_k}{-sum_k W_k log2(W_k)} in bits: the base-2
#'     logarithm of the number of particles for equal weights, 0 for all weight
#'     on one particle. Weights of 0 add 0 (the limit of \eqn{W \log_2 W}{W log2(W)} as \eqn{W \to 0}{W goes to 0}).}
#' }
#'
#' The weights are first normalised with [renormalize()], so they need not add
#' up to 1 and log-weights never overflow. For weights whose left-to-right
#' double sum is exactly 1, normalising leaves them unchanged and the result
#' is that of the native routines `ess_R`, `cov2_R` and `entropy_R`, except
#' that `entropy_R` gives `NaN` where a weight is 0.
#'
#' @inheritParams renormalize
#' @return A single number.
#' @seealso [resample()], [renormalize()].
#' @examples
#' w <- c(0.75, 0.25)
#' ess(w)      # 1.6
#' cov2(w)     # 0.5
#' entropy(w)  # 0.811...
#' ess(rep(1, 10))                   # 10: the weights need not add up to 1
#' ess(c(-800, -800), log = TRUE)    # 2, although exp(-800) is 0
#' entropy(c(1, 1, 0, 0))            # 1 bit
#' @name diagnostics
NULL

#' @rdname diagnostics
#' @export
ess <- function(w, log = FALSE) {
  w <- renormalize(w, log)
  .C("ess_R", length(w), w, value = double(1), NAOK = TRUE, PACKAGE = "tavrin")$value
}

#' @rdname diagnostics
#' @export
cov2 <- function(w, log = FALSE) {
  w <- renormalize(w, log)
  .C("cov2_R", length(w), w, value = double(1), NAOK = TRUE, PACKAGE = "tavrin")$value
}

#' @rdname diagnostics
#' @export
entropy <- function(w, log = FALSE) {
  w <- renormalize(w, log)
  if (min(w) == 0) w <- w[w > 0]  # 0 * log2(0) would make the sum NaN
  .C("entropy_R", length(w), w, value = double(1), NAOK = TRUE, PACKAGE = "tavrin")$value
}
