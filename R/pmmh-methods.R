#' What pmmh() gave
#'
#' The methods for a fit of [pmmh()] (class `"tavrin_pmmh"`). All but
#' `print()` and `plot()` use the draws after warmup only.
#'
#' \describe{
#'   \item{`print()`}{one screen: the run's size, the acceptance of each
#'     chain after warmup, and the posterior mean and sd of each parameter.}
#'   \item{`summary()`}{per parameter, the posterior mean, sd, the 2.5, 50
#'     and 97.5 % quantiles over all chains, and the bulk effective sample
#'     size; with several chains, the rank-normalised split R-hat of Vehtari
#'     et al. (2021), which should be below 1.01. Both come from
#'     \pkg{posterior} ([posterior::ess_bulk()], [posterior::rhat()]). Then
#'     the acceptance and the standard deviation of the log-likelihood
#'     estimate at the posterior mean over `runs` filters of the fit's `n`
#'     particles, a check on `n` (about 1 to 1.5 is efficient; see Choosing
#'     n in [pmmh()]). The filters draw from the session's random numbers.}
#'   \item{`as.matrix()`}{the draws of the parameters, the chains one below
#'     the other.}
#'   \item{`plot()`}{per parameter, the trace of every chain (the warmup
#'     shaded) and the density of its draws after warmup.}
#'   \item{`coda::as.mcmc.list()`}{the chains as a \pkg{coda} `mcmc.list`,
#'     one `mcmc` per chain starting at iteration `warmup + 1`, for
#'     `coda::effectiveSize()`, `coda::gelman.diag()` and the packages that
#'     take them.}
#' }
#' @param x,object a fit of [pmmh()].
#' @param runs the number of filters for the sd of the log-likelihood at the
#'   posterior mean: 0 for none, else a whole number from 2.
#' @param digits significant digits.
#' @param ... ignored.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.tavrin_pmmh"` with the `table` (a data frame, a row
#'   per parameter), the `acceptance`, and `loglik_sd` and `at`, the point
#'   where it was measured; the others as above.
#' @references Vehtari, A., Gelman, A., Simpson, D., Carpenter, B. and
#'   Bürkner, P.-C. (2021). Rank-normalization, folding, and localization:
#'   an improved R-hat for assessing convergence of MCMC. *Bayesian
#'   Analysis* 16, 667-718.
#' @seealso [pmmh()].
#' @examples
#' y <- as.numeric(Nile)
#' model <- function(theta) list(
#'   init = function(n) rnorm(n, 1120, 100),
#'   transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE))
#' log_prior <- function(theta)
#'   dnorm(theta[["log_q"]], 7, 1, log = TRUE) + dnorm(theta[["log_r"]], 9.5, 0.5, log = TRUE)
#' set.seed(1)
#' fit <- pmmh(y, model, log_prior, c(log_q = 7, log_r = 9.5), n = 100, iterations = 400, chains = 2)
#' fit
#' summary(fit, runs = 4)
#' colMeans(as.matrix(fit))
#' plot(fit)
#' if (requireNamespace("coda", quietly = TRUE)) coda::effectiveSize(coda::as.mcmc.list(fit))
#' @name tavrin_pmmh
NULL

# The draws after warmup of each chain, parameters only.
after_warmup <- function(x) {
  params <- colnames(x$start)
  keep <- seq_len(x$iterations) > x$warmup
  lapply(x$chains, function(m) m[keep, params, drop = FALSE])
}

# The error for a fit still in its warmup.
check_draws <- function(x, who) {
  if (x$iterations <= x$warmup)
    fail("%s: the fit has no draws after warmup (warmup = %d, %d iterations done); continue it with pmmh(fit, iterations = )",
         who, x$warmup, x$iterations)
}

#' @rdname tavrin_pmmh
#' @export
print.tavrin_pmmh <- function(x, digits = 4, ...) {
  chains <- length(x$chains)
  cat(sprintf("PMMH: %s of %s (warmup %d), %s, %s resampling when ESS < %s n\n",
              counted(chains, "chain"), counted(x$iterations, "iteration"), x$warmup, counted(x$n, "particle"),
              x$method, format(x$threshold)))
  if (x$iterations <= x$warmup) {
    cat("no draws after warmup yet\n")
  } else {
    cat(sprintf("acceptance after warmup: %s\n", paste(format(x$acceptance, digits = 3), collapse = ", ")))
    draws <- do.call(rbind, after_warmup(x))
    cat(sprintf("posterior mean (sd): %s\n", paste(sprintf("%s %s (%s)", colnames(draws),
        format(colMeans(draws), digits = digits), format(apply(draws, 2L, stats::sd), digits = digits)), collapse = ", ")))
  }
  if (any(x$collapses > 0L))
    cat(sprintf("proposals rejected as their filter collapsed: %s\n", paste(x$collapses, collapse = ", ")))
  invisible(x)
}

#' @rdname tavrin_pmmh
#' @export
summary.tavrin_pmmh <- function(object, runs = 10, ...) {
  check_draws(object, "summary()")
  scalar <- is.numeric(runs) && length(runs) == 1L
  if (!scalar || is.na(runs) || runs == 1 || runs < 0 || runs > .Machine$integer.max || runs != trunc(runs))
    fail("summary(): 'runs' must be 0 or a single whole number from 2 to %d, not %s", .Machine$integer.max,
         if (scalar) exact(runs) else describe(runs))
  draws <- after_warmup(object)
  stacked <- do.call(rbind, draws)
  chains <- length(draws)
  table <- do.call(rbind, lapply(colnames(stacked), function(p) {
    x <- vapply(draws, function(m) m[, p], numeric(nrow(draws[[1L]])))  # iterations x chains
    dim(x) <- c(nrow(draws[[1L]]), chains)
    q <- stats::quantile(x, c(0.025, 0.5, 0.975), names = FALSE)
    row <- data.frame(mean = mean(x), sd = stats::sd(as.vector(x)), "2.5%" = q[1L], "50%" = q[2L], "97.5%" = q[3L],
                      ess_bulk = posterior::ess_bulk(x), check.names = FALSE, row.names = p)
    if (chains > 1L) row$rhat <- posterior::rhat(x)
    row
  }))
  at <- colMeans(stacked)
  loglik <- if (runs > 0) loglik_runs(object, at, runs)
  structure(list(table = table, acceptance = object$acceptance, collapses = object$collapses,
                 loglik_sd = if (length(loglik)) stats::sd(loglik) else NA_real_, runs = runs, at = at,
                 chains = chains, iterations = object$iterations, warmup = object$warmup, n = object$n),
            class = "summary.tavrin_pmmh")
}

# `runs` log-likelihood estimates at theta by the fit's filter; NULL outside
# the prior's support.
loglik_runs <- function(fit, theta, runs) {
  lp <- fit$log_prior(theta)
  if (!(is.numeric(lp) && length(lp) == 1L && is.finite(lp))) return(NULL)
  m <- fit$model(theta)
  filters <- tryCatch(
    particle_filter(fit$y, model = m, n = fit$n, method = fit$method, threshold = fit$threshold, runs = runs,
                    progress = FALSE),
    error = function(e) fail("summary(): the particle filter at the posterior mean %s failed: %s",
                             theta_text(theta), conditionMessage(e)))
  vapply(filters, `[[`, numeric(1), "loglik")
}

#' @rdname tavrin_pmmh
#' @export
print.summary.tavrin_pmmh <- function(x, digits = 3, ...) {
  cat(sprintf("PMMH: %s of %s, warmup %d (draws after it: %d), %s\n", counted(x$chains, "chain"),
              counted(x$iterations, "iteration"), x$warmup, x$chains * (x$iterations - x$warmup),
              counted(x$n, "particle")))
  print(format(x$table, digits = digits))
  cat(sprintf("acceptance after warmup: %s\n", paste(format(x$acceptance, digits = digits), collapse = ", ")))
  if (any(x$collapses > 0L))
    cat(sprintf("proposals rejected as their filter collapsed: %s\n", paste(x$collapses, collapse = ", ")))
  if (x$runs > 0)
    cat(if (is.na(x$loglik_sd)) "the posterior mean lies outside the prior's support: no sd of loglik\n"
        else sprintf("sd of loglik at the posterior mean over %d filters: %s (about 1 to 1.5 is efficient; see ?pmmh)\n",
                     x$runs, format(x$loglik_sd, digits = digits)))
  invisible(x)
}

#' @rdname tavrin_pmmh
#' @export
as.matrix.tavrin_pmmh <- function(x, ...) {
  check_draws(x, "as.matrix()")
  do.call(rbind, after_warmup(x))
}

#' @rdname tavrin_pmmh
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tavrin_pmmh <- function(x, ...) {
  check_draws(x, "as.mcmc.list()")
  coda::mcmc.list(lapply(after_warmup(x), coda::mcmc, start = x$warmup + 1L))
}

#' @rdname tavrin_pmmh
#' @export
plot.tavrin_pmmh <- function(x, ...) {
  params <- colnames(x$start)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(length(params), 2L), mar = c(4, 4.5, 2, 1), las = 1)
  colours <- grDevices::hcl.colors(max(length(x$chains), 2L), "Dark 3")
  draws <- if (x$iterations > x$warmup) after_warmup(x)
  for (p in params) {
    values <- vapply(x$chains, function(m) m[, p], numeric(x$iterations))
    dim(values) <- c(x$iterations, length(x$chains))
    graphics::matplot(seq_len(x$iterations), values, type = "l", lty = 1, col = colours, xlab = "iteration",
                      ylab = p, main = sprintf("Trace of %s", p))
    if (x$warmup > 0L)
      graphics::rect(0, graphics::par("usr")[3L], min(x$warmup, x$iterations), graphics::par("usr")[4L],
                     col = grDevices::adjustcolor("grey60", 0.3), border = NA)
    if (is.null(draws)) {
      graphics::plot.new()
      graphics::title(main = "no draws after warmup yet")
      next
    }
    densities <- lapply(draws, function(m) stats::density(m[, p]))
    graphics::plot(NULL, xlim = range(lapply(densities, `[[`, "x")), ylim = c(0, max(unlist(lapply(densities, `[[`, "y")))),
                   xlab = p, ylab = "density", main = sprintf("Posterior of %s after warmup", p))
    for (k in seq_along(densities)) graphics::lines(densities[[k]], col = colours[k], lwd = 2)
  }
  invisible(x)
}
