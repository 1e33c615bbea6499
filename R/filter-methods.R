#' What a particle filter gave
#'
#' The methods for the results of [particle_filter()]: one filter (class
#' `"tavrin_filter"`) or many runs (class `"tavrin_filters"`, a list of
#' filters).
#'
#' \describe{
#'   \item{`print()`}{one screen: the model's size, the log-likelihood
#'     estimate, how often the filter resampled, and the filtered state at the
#'     last time (for runs: the spread of the estimates).}
#'   \item{`logLik()`}{the log-likelihood estimate as a `"logLik"` object
#'     (`df` is `NA`, `nobs` the number of times). For runs, the log of the
#'     mean of the likelihood estimates, \eqn{\log(\frac{1}{R} \sum_r
#'     \exp(\ell_r))}{log(mean(exp(loglik)))}, itself the log of an unbiased
#'     estimate.}
#'   \item{`as.data.frame()`}{a row per time: `time`, `loglik_step`, `ess`,
#'     `resampled`, `mean` and `sd` (`mean.<component>` and `sd.<component>`
#'     for a state of several components), and what `record` gave
#'     (`recorded`, or `recorded.<name>` for several values). For runs, a row
#'     per run: `run`, `loglik`, the mean ESS over the times and the number
#'     of resamplings.}
#'   \item{`summary()`}{for runs: the mean and standard deviation of
#'     `loglik` over the runs, their range, and `logLik()`.}
#'   \item{`plot()`}{two panels: the data (if it is a number per time) with
#'     the filtered mean and a band of 2 sd on each side, and the ESS at each
#'     time with the times of resampling marked. A filter with a history has a
#'     third: the number of distinct ancestors that the particles of the last
#'     time have at each earlier time, on a log scale. It falls going back as
#'     the genealogy collapses, and where it reaches 1 every
#'     `paths(method = "genealogy")` goes through one particle: there such
#'     paths say no more than one draw, and `method = "backward"` is the one to
#'     use. For runs, the first run.}
#' }
#' @param x,object the result of [particle_filter()].
#' @param digits significant digits of the ESS and the state (log-likelihoods
#'   print to three decimals).
#' @param row.names,optional as for [as.data.frame()]: row names, and
#'   ignored.
#' @param ... ignored.
#' @return `print()` and `plot()` return `x` invisibly; the others as above.
#' @seealso [particle_filter()].
#' @examples
#' set.seed(1)
#' y <- cumsum(rnorm(50)) + rnorm(50)
#' pf <- particle_filter(y, function(n) rnorm(n, 0, 10), function(x, t) x + rnorm(length(x)),
#'                       function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 200)
#' pf
#' logLik(pf)
#' tail(as.data.frame(pf), 3)
#' plot(pf)
#' runs <- particle_filter(y, function(n) rnorm(n, 0, 10), function(x, t) x + rnorm(length(x)),
#'                         function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 200, runs = 4)
#' summary(runs)
#' @name tavrin_filter
NULL

#' @rdname tavrin_filter
#' @export
print.tavrin_filter <- function(x, digits = 4, ...) {
  nT <- length(x$ess)
  cat(sprintf("Particle filter (%s): %s, %s, %s resampling when ESS < %s n\n",
              if (x$guided) "guided" else "bootstrap", counted(nT, "time"), counted(x$n, "particle"), x$method,
              format(x$threshold)))
  cat(sprintf("log-likelihood: %s\n", loglik_text(x$loglik)))
  done <- !is.na(x$ess)
  if (any(done)) {
    low <- which.min(x$ess)
    cat(sprintf("resampled at %d of %s; ESS: min %s at t = %d%s, mean %s\n", sum(x$resampled, na.rm = TRUE),
                counted(nT, "time"), format(x$ess[[low]], digits = digits), low,
                if (x$ess[[low]] < x$n / 100) " (below 1 % of n)" else "", format(mean(x$ess[done]), digits = digits)))
  }
  if (!is.null(degenerate <- degenerate_text(x, digits))) cat(sprintf("degenerate: %s\n", degenerate))
  if (!all(done)) cat(sprintf("collapsed at t = %d\n", which.min(done)))
  if (!is.null(x$history))
    cat(sprintf("history kept: %s of %s (%s)\n", counted(nT, "time"), counted(x$n, "particle"),
                format(structure(history_bytes(x$history), class = "object_size"), units = "auto")))
  last <- max(which(done), 0L)
  if (last > 0L && !is.matrix(x$mean))
    cat(sprintf("filtered state at t = %d: mean %s, sd %s\n", last, format(x$mean[[last]], digits = digits),
                format(x$sd[[last]], digits = digits)))
  if (last > 0L && is.matrix(x$mean)) {
    cat(sprintf("filtered state at t = %d:\n", last))
    print(matrix(c(x$mean[last, ], x$sd[last, ]), ncol = 2L, dimnames = list(state_names(x$mean), c("mean", "sd"))),
          digits = digits)
  }
  invisible(x)
}

# The numbers a history holds, in bytes: 8 a number of the particles and a
# log-weight, 4 a parent.
history_bytes <- function(h) 8 * sum(lengths(h$particles)) + 8 * length(h$log_weights) + 4 * length(h$ancestors)

# "1 particle", "2 particles".
counted <- function(k, what) sprintf("%d %s%s", k, what, if (k == 1) "" else "s")

# A log-likelihood to three decimals, as the demos print it.
loglik_text <- function(v) formatC(v, format = "f", digits = 3)

#' @rdname tavrin_filter
#' @importFrom stats logLik
#' @export
logLik.tavrin_filter <- function(object, ...) {
  structure(object$loglik, df = NA_integer_, nobs = length(object$ess), class = "logLik")
}

#' @rdname tavrin_filter
#' @export
as.data.frame.tavrin_filter <- function(x, row.names = NULL, optional = FALSE, ...) {
  state <- function(v, name)
    if (is.matrix(v)) stats::setNames(as.data.frame(v), paste(name, state_names(v), sep = "."))
    else stats::setNames(data.frame(v), name)
  columns <- list(time = x$time, loglik_step = x$loglik_steps, ess = x$ess, resampled = x$resampled,
                  state(x$mean, "mean"), state(x$sd, "sd"))
  if (!is.null(x$recorded)) columns <- c(columns, list(state(x$recorded, "recorded")))
  do.call(data.frame, c(columns, list(row.names = row.names, check.names = FALSE)))
}

state_names <- function(v) if (is.null(colnames(v))) seq_len(ncol(v)) else colnames(v)

#' @rdname tavrin_filter
#' @param components the components of the state to draw, a panel each: their
#'   numbers or names (the first three by default).
#' @export
plot.tavrin_filter <- function(x, components = seq_len(min(ncol(as.matrix(x$mean)), 3L)), ...) {
  time <- x$time
  m <- as.matrix(x$mean)
  s <- as.matrix(x$sd)
  names <- state_names(m)
  drawn <- if (is.character(components)) match(components, names) else components
  if (!is.numeric(drawn) || !length(drawn) || anyNA(drawn) || any(drawn < 1 | drawn > ncol(m) | drawn %% 1 != 0))
    fail("plot(): 'components' must be numbers from 1 to %d or names of the state's components (%s)", ncol(m),
         paste(names, collapse = ", "))
  scalar_data <- is.numeric(x$y) && is.null(dim(x$y))
  collapsed_at <- if (anyNA(x$ess)) which.max(is.na(x$ess))  # the step of a collapse
  mark_collapse <- function(label) if (!is.null(collapsed_at)) {
    graphics::abline(v = time[[collapsed_at]], col = "firebrick", lty = 2)
    if (label) graphics::mtext(sprintf("collapsed at t = %d", collapsed_at), side = 3, line = 0.1,
                               at = time[[collapsed_at]], col = "firebrick", cex = 0.8)
  }
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  lineages <- !is.null(x$history)
  k <- length(drawn)
  graphics::layout(matrix(seq_len(k + 1L + lineages)), heights = c(rep(2, k) / sqrt(k), 1, if (lineages) 1))
  graphics::par(las = 1, cex = 0.83)  # the size layout() gives two panels, for any number of them
  colours <- grDevices::hcl.colors(max(k, 2L), "Dark 3")
  for (p in seq_len(k)) {
    j <- drawn[[p]]
    lo <- m[, j] - 2 * s[, j]
    hi <- m[, j] + 2 * s[, j]
    data <- scalar_data && p == 1L  # the data beside the first component drawn
    graphics::par(mar = c(2.5, 4.5, if (p == 1L) 2.5 else 0.5, 1))
    graphics::plot(range(time), range(lo, hi, if (data) x$y, finite = TRUE), type = "n", xlab = "",
                   ylab = if (ncol(m) == 1L) "state" else names[[j]],
                   main = if (p == 1L) sprintf("Particle filter: filtered mean +/- 2 sd (n = %d)", x$n))
    ok <- !is.na(m[, j])
    graphics::polygon(c(time[ok], rev(time[ok])), c(lo[ok], rev(hi[ok])),
                      col = grDevices::adjustcolor(colours[p], 0.25), border = NA)
    graphics::lines(time, m[, j], col = colours[p], lwd = 2)
    if (data) graphics::points(time, x$y, pch = 16, cex = 0.8, col = "grey35")
    mark_collapse(p == 1L)
  }
  graphics::par(mar = c(if (lineages) 2.5 else 4, 4.5, 1, 1))
  graphics::plot(time, x$ess, type = "h", col = ifelse(x$resampled %in% TRUE, "firebrick", "grey55"),
                 ylim = c(0, 1.3 * x$n), xlab = if (lineages) "" else "time", ylab = "ESS", lwd = 2)
  graphics::abline(h = x$threshold * x$n, lty = 3)
  graphics::legend("top", bty = "n", cex = 0.8, horiz = TRUE, lty = c(1, 1, 3), lwd = c(2, 2, 1),
                   col = c("firebrick", "grey55", "black"),
                   legend = c("resampled", "not resampled", "threshold x n"))
  mark_collapse(FALSE)
  if (lineages) {
    graphics::par(mar = c(4, 4.5, 1, 1))
    counts <- lineage_counts(x$history)
    graphics::plot(time, counts, type = "s", log = "y", ylim = c(1, x$n), xlab = "time", ylab = "ancestors",
                   lwd = 2, col = "grey20")
    graphics::legend("topleft", bty = "n", cex = 0.8,
                     legend = "distinct ancestors of the particles at the last time")
    mark_collapse(FALSE)
  }
  invisible(x)
}

#' @rdname tavrin_filter
#' @export
print.tavrin_filters <- function(x, digits = 4, ...) {
  if (!length(x)) {
    cat("0 runs of a particle filter\n")
    return(invisible(x))
  }
  first <- x[[1L]]
  cat(sprintf("%s of a particle filter (%s): %s, %s, %s resampling when ESS < %s n\n",
              counted(length(x), "run"), if (first$guided) "guided" else "bootstrap", counted(length(first$ess), "time"),
              counted(first$n, "particle"), first$method, format(first$threshold)))
  degenerate <- length(degenerate_runs(x))
  if (degenerate > 0L)
    cat(sprintf("degenerate: %s of %d, whose ESS fell below %s\n", counted(degenerate, "run"), length(x),
                format(degenerate_ess)))
  print(summary(x), digits = digits, header = FALSE)
  invisible(x)
}

#' @rdname tavrin_filter
#' @export
plot.tavrin_filters <- function(x, ...) plot.tavrin_filter(x[[1L]], ...)

#' @rdname tavrin_filter
#' @param i the runs to keep.
#' @export
`[.tavrin_filters` <- function(x, i) structure(unclass(x)[i], class = "tavrin_filters")

#' @rdname tavrin_filter
#' @export
logLik.tavrin_filters <- function(object, ...) {
  ll <- run_logliks(object)
  top <- max(ll)
  value <- if (top == -Inf) -Inf else top + log(mean(exp(ll - top)))
  structure(value, df = NA_integer_, nobs = length(object[[1L]]$ess), class = "logLik")
}

run_logliks <- function(x) {
  if (!length(x)) fail("no runs: the selection of runs is empty")
  vapply(x, function(f) f$loglik, numeric(1))
}

#' @rdname tavrin_filter
#' @export
summary.tavrin_filters <- function(object, ...) {
  ll <- run_logliks(object)
  kept <- ll[ll > -Inf]  # the runs that did not collapse
  structure(list(runs = length(ll), collapsed = sum(ll == -Inf), mean = mean(kept), sd = stats::sd(kept),
                 min = if (length(kept)) min(kept) else NA_real_, max = if (length(kept)) max(kept) else NA_real_,
                 logLik = as.numeric(logLik(object))),
            class = "summary.tavrin_filters")
}

#' @rdname tavrin_filter
#' @param header whether to print the first line, the number of runs.
#' @export
print.summary.tavrin_filters <- function(x, digits = 4, header = TRUE, ...) {
  f <- loglik_text
  if (header) cat(sprintf("%s of a particle filter\n", counted(x$runs, "run")))
  if (x$collapsed > 0L)
    cat(sprintf("%d of the %d runs collapsed (loglik -Inf)%s\n", x$collapsed, x$runs,
                if (x$collapsed < x$runs) "; the rest:" else ""))
  if (x$collapsed < x$runs)
    cat(sprintf("loglik over the runs: mean %s, sd %s, range %s to %s\n", f(x$mean),
                if (is.na(x$sd)) "NA (one run)" else f(x$sd), f(x$min), f(x$max)))
  cat(sprintf("log of the mean likelihood estimate: %s\n", f(x$logLik)))
  invisible(x)
}

#' @rdname tavrin_filter
#' @export
as.data.frame.tavrin_filters <- function(x, row.names = NULL, optional = FALSE, ...) {
  data.frame(run = seq_along(x), loglik = run_logliks(x),
             mean_ess = vapply(x, function(f) mean(f$ess, na.rm = TRUE), numeric(1)),
             resamplings = vapply(x, function(f) sum(f$resampled, na.rm = TRUE), integer(1)),
             row.names = row.names)
}
