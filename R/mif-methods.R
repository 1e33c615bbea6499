#' Methods for fits of mif()
#'
#' `coef()` gives each chain's estimate, that of its last iteration;
#' `logLik()` the log-likelihood there by `runs` independent particle
#' filters whose parameters stay put, as the log of the mean of their
#' likelihoods with its standard error; `as.data.frame()` a row per chain
#' with both, for ranking the chains and drawing profiles; `plot()` the
#' traces of the estimates and of the iterations' log-likelihoods against
#' the iteration, a line per chain, with a legend naming the chains;
#' `summary()` the data frame of `as.data.frame()`, printed with the chains
#' in the order of their `loglik`. A fit goes on by `mif(fit, iterations =
#' )`, not by `update()`, which is an error.
#'
#' @section The log-likelihood and its standard error:
#' The mean of the `runs` filters' likelihoods is an unbiased estimate of
#' the likelihood at the estimate, and its log a little below the log of the
#' likelihood as a rule. Its standard error is the jackknife's, as pomp's
#' `logmeanexp(se = TRUE)`: with \eqn{\ell_{-k}}{l_(-k)} the log of the mean
#' without run `k`, \eqn{(R - 1) \, sd(\ell_{-k}) / \sqrt{R}}{(R - 1) sd(l_(-k)) / sqrt(R)}
#' for `R` runs. The filters run as `particle_filter(runs = )` runs them,
#' on the current [future::plan()], from the session's random numbers.
#'
#' @param object,x a fit of [mif()].
#' @param runs the number of filters at each chain's estimate: a whole
#'   number from 2 (for `as.data.frame()` and `summary()`, 0 to leave the
#'   columns `loglik` and `se` out).
#' @param n the number of particles of each filter; by default the fit's.
#' @param digits the digits to print.
#' @param row.names,optional not used.
#' @param ... not used.
#' @return `summary()`: an object of class `"summary.tavrin_mif"` with the
#'   `table` of `as.data.frame()`. `coef()`: a named vector for one chain, else a matrix of a row
#'   per chain. `logLik()`: a vector of the log-likelihood at each chain's
#'   estimate, with the attribute `"se"`, the standard errors.
#'   `as.data.frame()`: a data frame of a row per chain, its columns `chain`,
#'   the parameters, `mif_loglik` (the last iteration's filter's, biased by
#'   the perturbations), and with `runs > 0` `loglik` and `se` of
#'   `logLik()`.
#' @name tavrin_mif
NULL

mif_estimates <- function(fit) {
  names <- colnames(fit$start)
  do.call(rbind, lapply(fit$chains, function(d) d[nrow(d), names, drop = FALSE]))
}

#' @rdname tavrin_mif
#' @export
coef.tavrin_mif <- function(object, ...) {
  est <- mif_estimates(object)
  if (nrow(est) == 1L) return(est[1L, ])
  rownames(est) <- paste("chain", seq_len(nrow(est)))
  est
}

#' @rdname tavrin_mif
#' @export
logLik.tavrin_mif <- function(object, runs = 10, n = object$n, ...) {
  enter("logLik")
  unknown_arguments("logLik", ...)
  runs <- check_count(runs, "runs", 2)
  n <- check_count(n, "n", 1)
  est <- mif_estimates(object)
  out <- vapply(seq_len(nrow(est)), function(k)
    log_mean_exp(logliks_at(object, est[k, ], runs, n, at = sprintf("the estimate of chain %d %s", k, theta_text(est[k, ])))),
    numeric(2))
  structure(out[1L, ], se = out[2L, ])
}

# The log of the mean of exp(l), and its jackknife standard error.
log_mean_exp <- function(l) {
  lme <- function(v) {
    top <- max(v)
    if (top == -Inf) -Inf else top + log(mean(exp(v - top)))
  }
  R <- length(l)
  jack <- vapply(seq_len(R), function(k) lme(l[-k]), numeric(1))
  c(lme(l), (R - 1) * stats::sd(jack) / sqrt(R))
}

#' @rdname tavrin_mif
#' @export
as.data.frame.tavrin_mif <- function(x, row.names = NULL, optional = FALSE, runs = 10, n = x$n, ...) {
  enter("as.data.frame")
  mif_table(x, runs, n)
}

# A row per chain: its estimates, its last iteration's loglik and, with runs
# > 0, logLik() there with its standard error.
mif_table <- function(x, runs, n) {
  est <- mif_estimates(x)
  out <- data.frame(chain = seq_len(nrow(est)), est, mif_loglik = vapply(x$chains, function(d) d[nrow(d), "loglik"], 0),
                    row.names = NULL, check.names = FALSE)
  runs <- check_count(runs, "runs", 0)
  if (runs == 1L) fail("%s(): 'runs' must be 0, or from 2 for a standard error, not 1", who())
  if (runs > 0L) {
    ll <- logLik(x, runs = runs, n = n)
    out$loglik <- as.vector(ll)
    out$se <- attr(ll, "se")
  }
  out
}

#' @rdname tavrin_mif
#' @export
print.tavrin_mif <- function(x, digits = 4, ...) {
  chains <- length(x$chains)
  cat(sprintf("IF2: %s of %s, %s, resampled at every time by %s\n", counted(chains, "chain"),
              counted(x$iterations, "iteration"), counted(x$n, "particle"), x$method))
  moves <- x$rw_sd > 0
  cat(sprintf("random walk sd %s, times %s after 50 iterations (now %s)\n",
              if (any(moves)) paste(names(x$rw_sd)[moves], format(x$rw_sd[moves], digits = digits), sep = " ", collapse = ", ")
              else "0 (every parameter fixed)",
              format(x$cooling), format(x$cooling^((x$iterations - 1) / 50), digits = digits)))
  if (length(x$ivp)) cat(sprintf("perturbed at the first time only: %s\n", paste(x$ivp, collapse = ", ")))
  cat("the last iteration's estimates and loglik:\n")
  table <- do.call(rbind, lapply(x$chains, function(d) d[nrow(d), ]))
  rownames(table) <- paste("chain", seq_len(chains))
  print(table, digits = digits)
  cat("loglik is the perturbed filter's, biased low; logLik(fit) gives the likelihood at the estimates\n")
  invisible(x)
}

#' @rdname tavrin_mif
#' @export
plot.tavrin_mif <- function(x, ...) {
  columns <- colnames(x$chains[[1L]])
  rows <- ceiling(length(columns) / 2)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(rows, min(2L, length(columns))), mar = c(4, 4, 2, 1), oma = c(0, 0, 1.5, 0))
  chains <- length(x$chains)
  colours <- grDevices::hcl.colors(max(chains, 2L), "Dark 3")[seq_len(chains)]
  iteration <- seq_len(x$iterations)
  for (p in columns) {
    v <- vapply(x$chains, function(d) d[, p], numeric(x$iterations))
    dim(v) <- c(x$iterations, chains)
    graphics::matplot(iteration, v, type = "l", lty = 1, col = colours, xlab = "iteration", ylab = p, main = p, ...)
  }
  page_legend(chains, colours, FALSE)
  invisible(x)
}

#' @rdname tavrin_mif
#' @export
summary.tavrin_mif <- function(object, runs = 10, n = object$n, ...) {
  enter("summary")
  unknown_arguments("summary", ...)
  table <- mif_table(object, runs, n)
  structure(list(table = table, chains = length(object$chains), iterations = object$iterations, n = object$n,
                 runs = runs, filter_n = n),
            class = "summary.tavrin_mif")
}

#' @rdname tavrin_mif
#' @export
print.summary.tavrin_mif <- function(x, digits = 4, ...) {
  cat(sprintf("IF2: %s of %s, %s\n", counted(x$chains, "chain"), counted(x$iterations, "iteration"),
              counted(x$n, "particle")))
  table <- x$table
  if ("loglik" %in% names(table)) {
    table <- table[order(-table$loglik), , drop = FALSE]
    cat(sprintf("the chains by loglik at their estimates, of %d filters of %s each (se its standard error):\n",
                x$runs, counted(x$filter_n, "particle")))
  } else {
    cat("each chain's estimates and mif_loglik, its last iteration's filter's (biased low):\n")
  }
  print(table, digits = digits, row.names = FALSE)
  invisible(x)
}

#' @rdname tavrin_mif
#' @export
update.tavrin_mif <- function(object, ...)
  fail("update(): a fit of mif() goes on with mif(fit, iterations = ); update() continues a particle filter")
