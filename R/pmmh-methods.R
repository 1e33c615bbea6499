#' What pmmh() gave
#'
#' The methods for a fit of [pmmh()] (class `"tavrin_pmmh"`). All but
#' `print()` and `plot()` use the draws after warmup only.
#'
#' \describe{
#'   \item{`print()`}{one screen: the run's size, the acceptance of each
#'     chain after warmup, and the posterior mean and sd of each parameter.}
#'   \item{`summary()`}{per parameter, and per quantity of `derived`, from
#'     \pkg{posterior}'s [posterior::summarise_draws()]: the posterior mean,
#'     sd, the 2.5, 50 and 97.5 % quantiles over all chains, the Monte Carlo
#'     standard error of the mean ([posterior::mcse_mean()]), the bulk and
#'     tail effective sample sizes ([posterior::ess_bulk()],
#'     [posterior::ess_tail()]) and the rank-normalised split R-hat of
#'     Vehtari et al. (2021) ([posterior::rhat()]), which should be below
#'     1.01; it splits each chain in two, so one chain has an R-hat too. Then
#'     the acceptance and the standard deviation of the log-likelihood
#'     estimate at the posterior mean over `runs` filters of the fit's `n`
#'     particles with its 95 % interval, a check on `n` (about 1 to 1.5 is
#'     efficient; see [choose_n()]): it says whether the interval lies
#'     below, within or above that band, or that it cannot tell. The filters draw from the session's random numbers.}
#'   \item{`coef()`}{the posterior mean of each parameter, over the draws of
#'     all chains, as a named vector.}
#'   \item{`update()`}{an error: a fit goes on by `pmmh(fit, iterations = )`.}
#'   \item{`as.matrix()`}{the draws of the parameters, the chains one below
#'     the other.}
#'   \item{`as.data.frame()`}{the same with the columns `chain` and
#'     `iteration` (the chain's own, from `warmup + 1`) before them.}
#'   \item{`posterior::as_draws_array()`, `posterior::as_draws_df()`,
#'     `posterior::as_draws()`}{the draws as \pkg{posterior}'s draws (the
#'     array for `as_draws()`), for [posterior::summarise_draws()],
#'     `posterior::rhat()`, \pkg{bayesplot} and the packages that take them;
#'     `as_draws_df()` has `.chain`, `.iteration` (from 1 after warmup) and
#'     `.draw`. `posterior::summarise_draws(fit)` works on a fit directly.}
#'   \item{`plot()`}{per parameter of `pars`, a row of the trace of every
#'     chain (the warmup shaded, a legend naming the chains) and the density
#'     of each chain's draws after warmup; `per_page` parameters a page.}
#'   \item{`coda::as.mcmc.list()`}{the chains as a \pkg{coda} `mcmc.list`,
#'     one `mcmc` per chain starting at iteration `warmup + 1`, for
#'     `coda::effectiveSize()`, `coda::gelman.diag()` and the packages that
#'     take them.}
#' }
#' @param x,object a fit of [pmmh()].
#' @param runs the number of filters for the sd of the log-likelihood at the
#'   posterior mean: 0 for none, else a whole number from 2.
#' @param derived `NULL`, or a function of `theta` (a named vector, on the
#'   natural scale, as `model` takes it) giving a named numeric vector of
#'   quantities to summarise beside the parameters, the same names at every
#'   draw: `derived = function(theta) c(sd_q = sqrt(exp(theta[["log_q"]])))`.
#' @param digits significant digits.
#' @param ... ignored.
#' @return `print()` and `plot()` return `x` invisibly; `summary()` an object
#'   of class `"summary.tavrin_pmmh"` with the `table` (a data frame, a row
#'   per parameter), the `acceptance`, and `loglik_sd` and `at`, the point
#'   where it was measured (`loglik_sd` is `Inf` where a filter collapsed,
#'   `NA` where the prior is 0), with its 95 % interval `loglik_interval`
#'   (`NA` at both); the others as above.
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
#' summary(fit, runs = 4, derived = function(theta) c(sd_q = exp(theta[["log_q"]] / 2)))
#' posterior::summarise_draws(fit)
#' head(as.data.frame(fit))
#' colMeans(as.matrix(fit))
#' plot(fit)
#' plot(fit, pars = c("log_q", "loglik"))
#' if (requireNamespace("coda", quietly = TRUE)) coda::effectiveSize(coda::as.mcmc.list(fit))
#' @name tavrin_pmmh
NULL

after_warmup <- function(x) {
  params <- colnames(x$start)
  keep <- seq_len(x$iterations) > x$warmup
  lapply(x$chains, function(m) m[keep, params, drop = FALSE])
}

check_draws <- function(x, who) {
  if (x$iterations <= x$warmup)
    fail("%s: the fit has no draws after warmup (warmup = %d, %d iterations done); continue it with %s(fit, iterations = )",
         who, x$warmup, x$iterations, chain_kind(x)$name)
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
summary.tavrin_pmmh <- function(object, runs = 10, derived = NULL, ...) {
  enter("summary")
  check_draws(object, "summary()")
  scalar <- is.numeric(runs) && length(runs) == 1L
  if (!scalar || is.na(runs) || runs == 1 || runs < 0 || runs > .Machine$integer.max || runs != trunc(runs))
    fail("summary(): 'runs' must be 0 or a single whole number from 2 to %d, not %s", .Machine$integer.max,
         if (scalar) exact(runs) else describe(runs))
  draws <- as_draws_array.tavrin_pmmh(object)
  if (!is.null(derived)) draws <- posterior::bind_draws(draws, derived_draws(object, derived), along = "variable")
  table <- summary_table(draws)
  at <- colMeans(as.matrix(object))
  loglik <- if (runs > 0) posterior_logliks(object, at, runs)
  structure(list(table = table, acceptance = object$acceptance, collapses = object$collapses,
                 # A filter that collapsed gave loglik -Inf: the estimate's spread is
                 # infinite there, and has no interval.
                 loglik_sd = if (!length(loglik)) NA_real_ else if (all(is.finite(loglik))) stats::sd(loglik) else Inf,
                 loglik_interval = if (length(loglik) && all(is.finite(loglik))) sd_interval(loglik) else c(NA_real_, NA_real_),
                 runs = runs, at = at,
                 chains = length(object$chains), iterations = object$iterations, warmup = object$warmup,
                 n = object$n),
            class = "summary.tavrin_pmmh")
}

# The summary of each variable of draws by posterior's functions, as a data
# frame with a row per variable: mean, sd, the 2.5, 50 and 97.5 % quantiles,
# the MCSE of the mean, the bulk and tail ESS, and the rank-normalised split
# R-hat, which splits each chain in two and so is defined for one chain too.
summary_table <- function(draws) {
  s <- posterior::summarise_draws(draws, mean = mean, sd = stats::sd,
                                  ~stats::quantile(.x, probs = c(0.025, 0.5, 0.975), names = TRUE),
                                  mcse_mean = posterior::mcse_mean, ess_bulk = posterior::ess_bulk,
                                  ess_tail = posterior::ess_tail, rhat = posterior::rhat)
  # posterior's columns carry a class of their own for printing: plain numbers here.
  data.frame(lapply(s[-1L], function(v) as.double(unclass(v))), check.names = FALSE, row.names = s$variable)
}

# The draws of derived(theta), a named numeric vector of the same names at
# every draw after warmup, as posterior's draws_array beside the parameters.
derived_draws <- function(fit, derived) {
  if (!is.function(derived))
    fail("summary(): 'derived' must be NULL or a function of theta giving a named numeric vector, not %s",
         describe(derived))
  params <- colnames(fit$start)
  at <- function(theta, k, i) {
    v <- tryCatch(outside(derived(theta)), error = function(e)
      fail("summary(): 'derived' failed at chain %d, iteration %d, theta = %s: %s", k, fit$warmup + i,
           theta_text(theta), conditionMessage(e)))
    if (!is.numeric(v) || !length(v) || is.null(names(v)) || !all(nzchar(names(v))) || anyDuplicated(names(v)))
      fail("summary(): 'derived' must give a named numeric vector, one name per quantity; at chain %d, iteration %d it gave %s",
           k, fit$warmup + i, if (is.numeric(v) && length(v)) "one without a name for each value" else describe(v))
    v
  }
  chains <- after_warmup(fit)
  first <- at(chains[[1L]][1L, ], 1L, 1L)
  clash <- intersect(names(first), params)
  if (length(clash))
    fail("summary(): 'derived' gives '%s', the name of a parameter; give its quantities other names", clash[[1L]])
  values <- vapply(seq_along(chains), function(k) {
    m <- chains[[k]]
    t(vapply(seq_len(nrow(m)), function(i) {
      v <- at(m[i, ], k, i)
      if (!identical(names(v), names(first)))
        fail("summary(): 'derived' gave %s at chain %d, iteration %d, and %s at chain 1, iteration %d; it must give the same names at every draw",
             paste(names(v), collapse = ", "), k, fit$warmup + i, paste(names(first), collapse = ", "), fit$warmup + 1L)
      as.double(v)
    }, numeric(length(first))))
  }, matrix(0, nrow(chains[[1L]]), length(first)))
  dim(values) <- c(nrow(chains[[1L]]), length(first), length(chains))
  values <- aperm(values, c(1L, 3L, 2L))
  dimnames(values) <- list(iteration = NULL, chain = NULL, variable = names(first))
  posterior::as_draws_array(values)
}

#' @rdname tavrin_pmmh
#' @exportS3Method posterior::as_draws_array
as_draws_array.tavrin_pmmh <- function(x, ...) {
  check_draws(x, "as_draws_array()")
  chains <- after_warmup(x)
  params <- colnames(x$start)
  values <- array(unlist(chains, use.names = FALSE), c(nrow(chains[[1L]]), length(params), length(chains)))
  values <- aperm(values, c(1L, 3L, 2L))
  dimnames(values) <- list(iteration = NULL, chain = NULL, variable = params)
  posterior::as_draws_array(values)
}

#' @rdname tavrin_pmmh
#' @exportS3Method posterior::as_draws_df
as_draws_df.tavrin_pmmh <- function(x, ...) posterior::as_draws_df(as_draws_array.tavrin_pmmh(x))

#' @rdname tavrin_pmmh
#' @exportS3Method posterior::as_draws
as_draws.tavrin_pmmh <- function(x, ...) as_draws_array.tavrin_pmmh(x)

#' @rdname tavrin_pmmh
#' @param row.names,optional not used.
#' @export
as.data.frame.tavrin_pmmh <- function(x, row.names = NULL, optional = FALSE, ...) {
  check_draws(x, "as.data.frame()")
  chains <- after_warmup(x)
  after <- nrow(chains[[1L]])
  cbind(data.frame(chain = rep(seq_along(chains), each = after), iteration = rep(x$warmup + seq_len(after), length(chains))),
        as.data.frame(do.call(rbind, chains)))
}

# The log-likelihoods of `runs` filters at theta, the posterior mean; NULL
# outside the prior's support.
posterior_logliks <- function(fit, theta, runs) {
  lp <- outside(fit$log_prior(theta))
  if (!(is.numeric(lp) && length(lp) == 1L && is.finite(lp))) return(NULL)
  logliks_at(fit, theta, runs, at = sprintf("the posterior mean %s", theta_text(theta)))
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
  if (x$runs > 0) {
    if (is.na(x$loglik_sd)) cat("the posterior mean lies outside the prior's support: no sd of loglik\n")
    else if (anyNA(x$loglik_interval))
      cat(sprintf("sd of loglik at the posterior mean over %d filters: a filter collapsed there; more particles are needed (see ?choose_n)\n", x$runs))
    else cat(sprintf("sd of loglik at the posterior mean over %d filters: %s (95%% interval %s to %s): %s\n", x$runs,
                     format(x$loglik_sd, digits = digits), format(x$loglik_interval[1L], digits = digits),
                     format(x$loglik_interval[2L], digits = digits), n_verdict(x$loglik_interval, x$runs)))
  }
  invisible(x)
}

#' @rdname tavrin_pmmh
#' @export
coef.tavrin_pmmh <- function(object, ...) {
  check_draws(object, "coef()")
  colMeans(as.matrix.tavrin_pmmh(object))
}

#' @rdname tavrin_pmmh
#' @export
update.tavrin_pmmh <- function(object, ...)
  fail("update(): a fit of pmmh() goes on with pmmh(fit, iterations = ); update() continues a particle filter")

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
#' @param pars the parameters to plot, by name: by default all; `"loglik"`
#'   and `"log_prior"` (the columns of the chains) may be chosen too.
#' @param per_page the number of parameters on a page, a row of two panels
#'   each; with more, `plot()` draws a page per `per_page` of them (asking
#'   before each new page on an interactive device, as `plot.lm()` does).
#' @export
plot.tavrin_pmmh <- function(x, pars = NULL, per_page = 4, ...) {
  columns <- colnames(x$chains[[1L]])
  if (is.null(pars)) pars <- colnames(x$start)
  if (!is.character(pars) || !length(pars) || anyNA(pars) || anyDuplicated(pars))
    fail("plot(): 'pars' must be NULL or the names of parameters, each once, not %s", describe(pars))
  unknown <- setdiff(pars, columns)
  if (length(unknown))
    fail("plot(): 'pars' names %s, which the fit does not hold; it holds %s", paste0("'", unknown, "'", collapse = ", "),
         paste(columns, collapse = ", "))
  per_page <- check_count(per_page, "per_page", 1, "plot")
  pages <- split(pars, (seq_along(pars) - 1L) %/% per_page)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (length(pages) > 1L && grDevices::dev.interactive()) {
    asked <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(asked), add = TRUE)
  }
  chains <- length(x$chains)
  colours <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  keep <- seq_len(x$iterations) > x$warmup
  for (page in pages) {
    graphics::par(mfrow = c(length(page), 2L), mar = c(4, 4.5, 2, 1), oma = c(0, 0, 1.5, 0), las = 1)
    for (p in page) {
      values <- vapply(x$chains, function(m) m[, p], numeric(x$iterations))
      dim(values) <- c(x$iterations, chains)
      graphics::matplot(seq_len(x$iterations), values, type = "l", lty = 1, col = colours, xlab = "iteration",
                        ylab = p, main = sprintf("Trace of %s", p))
      if (x$warmup > 0L)
        graphics::rect(0, graphics::par("usr")[3L], min(x$warmup, x$iterations), graphics::par("usr")[4L],
                       col = warmup_shade, border = NA)
      if (!any(keep)) {
        graphics::plot.new()
        graphics::title(main = "no draws after warmup yet")
        next
      }
      densities <- lapply(x$chains, function(m) stats::density(m[keep, p]))
      graphics::plot(NULL, xlim = range(lapply(densities, `[[`, "x")), ylim = c(0, max(unlist(lapply(densities, `[[`, "y")))),
                     xlab = p, ylab = "density", main = sprintf("Density of %s, after warmup", p))
      for (k in seq_along(densities)) graphics::lines(densities[[k]], col = colours[k], lwd = 2)
    }
    page_legend(chains, colours, x$warmup > 0L)
  }
  invisible(x)
}

# The shade over the warmup in the traces, and its swatch in the legend.
warmup_shade <- grDevices::adjustcolor("grey60", 0.3)

# The legend of a page of plot(): a line per chain and the warmup's shade,
# in a row across the top margin of the page, clear of the panels.
page_legend <- function(chains, colours, warmup) {
  graphics::par(fig = c(0, 1, 0, 1), oma = c(0, 0, 0, 0), mar = c(0, 0, 0, 0), new = TRUE)
  graphics::plot.new()
  # The warmup's swatch is edged: a small box of the light shade alone does
  # not show on white.
  graphics::legend("top", legend = c(sprintf("chain %d", seq_len(chains)), if (warmup) "warmup"),
                   col = c(colours, if (warmup) NA), lty = c(rep(1, chains), if (warmup) NA), lwd = 2,
                   fill = c(rep(NA, chains), if (warmup) warmup_shade), border = c(rep(NA, chains), if (warmup) "grey35"),
                   horiz = TRUE, bty = "n", cex = 0.9, xpd = NA)
}

# What the interval of the sd of loglik says of n, against the efficient
# band of 1 to 1.5.
n_verdict <- function(interval, runs) {
  if (interval[[2L]] < 1) "below 1, fewer particles would do (see ?choose_n)"
  else if (interval[[1L]] > 1.5) "above 1.5, more particles would mix faster (see ?choose_n)"
  else if (interval[[1L]] >= 1 && interval[[2L]] <= 1.5) "within 1 to 1.5, n is efficient"
  else sprintf("%d filters cannot tell whether it lies within 1 to 1.5, where n is efficient; choose_n(fit) measures it with more", runs)
}
