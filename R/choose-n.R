#' The number of particles for pmmh()
#'
#' Finds the number of particles `n` at which the standard deviation of the
#' filter's log-likelihood estimate at a point `theta` is near `target`,
#' the figure that makes [pmmh()] cheapest for a given precision: about
#' 1.2 after Doucet, Pitt, Deligiannidis and Kohn (2015), who find 1 to 1.5
#' efficient; Sherlock, Thiery, Roberts and Rosenthal (2015) find 1.8 for a
#' random-walk chain (`target = 1.8`). Take `theta` central in the
#' posterior: a guess, then the posterior mean of a first fit
#' (`choose_n(fit)`).
#'
#' The variance of the estimate falls as `1 / n`, so from `runs` filters at
#' a first `n` the sd at any other `n` is foreseen; the call runs `runs`
#' filters at the `n` so chosen and states their sd with its 95 % interval
#' (from the chi-squared law of a variance of `runs` normal values). When
#' the target lies outside that interval it chooses again from the new sd,
#' up to `tries` times. The filters run as [particle_filter()]'s `runs`, on
#' the current [future::plan()]. A filter that collapses (`loglik = -Inf`)
#' has no sd: `n` is doubled until none does.
#'
#' @param y the observations, as [particle_filter()] takes them; or a fit of
#'   [pmmh()], whose data, model, filter settings and posterior mean (for
#'   `theta`) and `n` (for the first `n`) are taken.
#' @param model `function(theta)` giving the model, as [pmmh()] takes it.
#' @param theta the point: a named numeric vector, on the natural scale.
#' @param target the sd of the log-likelihood estimate wanted.
#' @param n the first number of particles.
#' @param runs the number of filters of each measure, from 10; more narrow
#'   the interval (about +-14 % at 100).
#' @param tries the most measures after the first.
#' @param method,threshold the filter's resampling, as in [particle_filter()].
#' @param ... with a fit, not used.
#' @return An object of class `"tavrin_n"`: `n`, the chosen number; `sd`,
#'   the sd of `runs` filters at `n`, with its 95 % interval `interval`;
#'   `target`, `runs`, `theta`; and `tried`, a data frame of each `n`
#'   measured with its sd and interval.
#' @references Doucet, A., Pitt, M. K., Deligiannidis, G. and Kohn, R.
#'   (2015). Efficient implementation of Markov chain Monte Carlo when using
#'   an unbiased likelihood estimator. *Biometrika* 102, 295-313.
#'
#'   Sherlock, C., Thiery, A. H., Roberts, G. O. and Rosenthal, J. S.
#'   (2015). On the efficiency of pseudo-marginal random walk Metropolis
#'   algorithms. *Annals of Statistics* 43, 238-275.
#' @seealso [pmmh()], whose `summary()` measures the sd again at the
#'   posterior mean.
#' @examples
#' y <- as.numeric(Nile)
#' model <- function(theta) list(
#'   init = function(n) rnorm(n, 1120, 100),
#'   transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE))
#' set.seed(1)
#' choose_n(y, model, c(log_q = 7.3, log_r = 9.7), runs = 40)
#' @export
choose_n <- function(y, ...) UseMethod("choose_n")

#' @rdname choose_n
#' @export
choose_n.default <- function(y, model, theta, target = 1.2, n = 100, runs = 100, tries = 3, method = "systematic",
                             threshold = 0.5, ...) {
  enter("choose_n")
  unknown_arguments("choose_n", ...)
  if (!is.function(model)) fail("choose_n(): 'model' must be a function of theta, not %s", describe(model))
  check_n_point(theta, target)
  runs <- check_count(runs, "runs", 10)
  tries <- check_count(tries, "tries", 0)
  filter <- filter_settings(n, method, threshold, FALSE, caller = who())
  m <- tryCatch(outside(model(theta)), error = function(e)
    fail("choose_n(): 'model' failed at theta = %s: %s", theta_text(theta), conditionMessage(e)))
  if (!is.null(fault <- model_fault(m)))
    fail("choose_n(): 'model' must give the functions particle_filter() takes; model(theta) %s", fault)
  find_n(function(n) logliks_at(model, theta, runs, n, y = y, method = filter$method, threshold = filter$threshold),
         theta, target, filter$n, runs, tries)
}

#' @rdname choose_n
#' @export
choose_n.tavrin_pmmh <- function(y, target = 1.2, runs = 100, tries = 3, ...) {
  enter("choose_n")
  unknown_arguments("choose_n", ...)
  theta <- colMeans(as.matrix(y))
  check_n_point(theta, target)
  runs <- check_count(runs, "runs", 10)
  tries <- check_count(tries, "tries", 0)
  find_n(function(n) logliks_at(y, theta, runs, n), theta, target, y$n, runs, tries)
}

check_n_point <- function(theta, target) {
  if (!is.numeric(theta) || !length(theta) || is.null(names(theta)) || !all(is.finite(theta)))
    fail("choose_n(): 'theta' must be a named numeric vector of finite values, not %s", describe(theta))
  if (!(is.numeric(target) && length(target) == 1L && is.finite(target) && target > 0))
    fail("choose_n(): 'target' must be one positive number, not %s", describe(target))
}

# The measures of choose_n(): from n, the log-likelihoods of runs filters
# (logliks(n)), n scaled by (sd / target)^2, until the target lies in the
# sd's interval or `tries` measures after the first are spent.
find_n <- function(logliks, theta, target, n, runs, tries) {
  tried <- data.frame(n = integer(0), sd = numeric(0), lower = numeric(0), upper = numeric(0))
  repeat {
    ll <- logliks(n)
    if (any(ll == -Inf)) {
      if (n > .Machine$integer.max / 2) fail("choose_n(): the filter at theta = %s collapses at every n tried", theta_text(theta))
      n <- 2L * n
      next
    }
    interval <- sd_interval(ll)
    tried[nrow(tried) + 1L, ] <- list(n, stats::sd(ll), interval[[1L]], interval[[2L]])
    inside <- target >= interval[[1L]] && target <= interval[[2L]]
    if (inside || nrow(tried) > tries) break
    n <- max(1L, as.integer(ceiling(n * (stats::sd(ll) / target)^2)))
  }
  last <- tried[nrow(tried), ]
  structure(list(n = last$n, sd = last$sd, interval = c(last$lower, last$upper), target = target, runs = runs,
                 theta = theta, tried = tried), class = "tavrin_n")
}

# The 95 % interval of the sd of normal values ll, from the chi-squared law
# of (length(ll) - 1) var / sigma^2.
sd_interval <- function(ll) {
  k <- length(ll) - 1L
  stats::sd(ll) * sqrt(k / stats::qchisq(c(0.975, 0.025), k))
}

#' @rdname choose_n
#' @param x a value of `choose_n()`.
#' @export
print.tavrin_n <- function(x, ...) {
  cat(sprintf("n = %d: sd of loglik %s (95%% interval %s to %s) over %d filters at theta = %s; target %s\n", x$n,
              format(x$sd, digits = 3), format(x$interval[1L], digits = 3), format(x$interval[2L], digits = 3), x$runs,
              theta_text(x$theta), format(x$target)))
  if (!(x$target >= x$interval[1L] && x$target <= x$interval[2L]))
    cat(sprintf("the target lies outside the interval after %d measures: give more 'tries' or 'runs'\n", nrow(x$tried)))
  invisible(x)
}
