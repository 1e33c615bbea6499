#' Normalise weights to add up to 1
#'
#' Scales a weight vector so that it adds up to 1, also from natural-log
#' weights without overflow: these are first shifted so that the largest is 0,
#' then exponentiated, so the largest weight is never lost to overflow and
#' weights far below it underflow harmlessly to 0.
#'
#' This is the native routine `renormalize_R`: the weights are summed left to
#' right in double precision and each is divided by the sum. Linear weights
#' so large that this sum overflows are first divided by the largest. Every
#' function of the package that normalises linear weights normalises them
#' this way.
#'
#' @param w weights: a numeric vector with at least one positive weight and no
#'   `NA`, `NaN`, negative or infinite values. Integers, a matrix and numbers
#'   with a class of their own count by their values (as [as.double()] gives
#'   them, through the class's own method); factors, dates,
#'   date-times and time differences, whose classes say they are not numbers
#'   ([is.numeric()] is `FALSE`), are refused.
#' @param log `TRUE` if `w` holds natural-log weights. They may be `-Inf` (a
#'   weight of 0) but not `NA`, `NaN` or `+Inf`.
#' @return A new numeric vector of the normalised weights with the attributes
#'   of `w` (names, dim, dimnames and any other) but a class; `w` itself is
#'   not changed.
#' @seealso [resample()], [ess()].
#' @examples
#' renormalize(c(1, 3))                    # 0.25 0.75
#' renormalize(c(1000, 1000), log = TRUE)  # 0.5 0.5, although exp(1000) is Inf
#' renormalize(c(-Inf, 0), log = TRUE)     # 0 1
#' @export
renormalize <- function(w, log = FALSE) {
  ready <- ready_weights(w, log, summed = FALSE)
  if (log) ready$w else normalised(ready$w, ready$total)
}

# Totals of linear weights between which the squares of the weights neither
# overflow nor lose their digits to underflow, so that a measure can be taken
# on the weights as they are and scaled, instead of on a normalised copy.
scalable_from <- 1e-100
scalable_to <- 1e100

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
#' The measures are those of the normalised weights, so the weights need not
#' add up to 1, and log-weights never overflow. Weights that add up to 1
#' within \code{1e-12} (as [sum()] adds them) give exactly the value of the
#' native routines `ess_R`, `cov2_R` and `entropy_R` on `w`, except that
#' `entropy_R` gives `NaN` where a weight is 0. Other weights give the value
#' of their normalised form within rounding, without a normalised copy where
#' none is needed: `ess()` scales the value of `ess_R` by the squared sum,
#' `cov2()` does not depend on the scale of the weights, and `entropy()`
#' takes `entropy_R` of `renormalize(w)`. Log-weights are normalised by
#' [renormalize()] first, so the measures of log-weights are exactly those of
#' the routines on `renormalize(w, log = TRUE)`. Weights with a sum so large or so small that their
#' squares would overflow or underflow are normalised by [renormalize()]
#' first.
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
  ready <- ready_weights(w, log)
  w <- ready$w
  total <- ready$total
  scale <- 1
  if (abs(total - 1) > sum_tolerance) {
    # the ess of w / total, from w itself where its squares neither overflow
    # nor underflow
    if (total >= scalable_from && total <= scalable_to) scale <- total * total
    else w <- normalised(w, total)
  }
  ess_of(w) * scale
}

#' @rdname diagnostics
#' @export
cov2 <- function(w, log = FALSE) {
  ready <- ready_weights(w, log)
  # The measure does not change when every weight is scaled by one factor.
  total <- ready$total
  w <- if (total >= scalable_from && total <= scalable_to) ready$w else normalised(ready$w, total)
  cov2_of(w)
}

#' @rdname diagnostics
#' @export
entropy <- function(w, log = FALSE) {
  w <- ready_weights(w, log, unit = TRUE)$w
  h <- entropy_of(w)
  # A weight of 0 makes entropy_R NaN (0 * log2(0)); it adds 0, the limit of
  # W log2 W as W goes to 0.
  if (is.nan(h)) h <- entropy_of(w[w > 0])
  h
}
