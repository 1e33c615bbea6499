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
#'     (`df` is `NA`, `nobs` the number of times), with its standard error
#'     as the attribute `se` (see Standard error). For runs, the log of the
#'     mean of the likelihood estimates, \eqn{\log(\frac{1}{R} \sum_r
#'     \exp(\ell_r))}{log(mean(exp(loglik)))}, itself the log of an unbiased
#'     estimate, and as `se` its jackknife standard error over the runs.}
#'   \item{`as.data.frame()`}{a row per time: `time`, `loglik_step`, `ess`,
#'     `resampled`, `mean` and `sd` (`mean.<component>` and `sd.<component>`
#'     for a state of several components), and what `record` gave
#'     (`recorded`, or `recorded.<name>` for several values). For runs, a row
#'     per run: `run`, `loglik`, the mean ESS over the times and the number
#'     of resamplings.}
#'   \item{`summary()`}{for one filter, a list of class
#'     `"summary.tavrin_filter"` that prints as a few lines: `loglik`, `n`,
#'     the number of `times`, `method`, `threshold`, `guided`, the number of
#'     `resamplings`, the smallest ESS (`min_ess`) and its time
#'     (`min_ess_time`, on the scale of the filter's `time`), `mean_ess`, the
#'     number of `degenerate_times` (an ESS below 2, for 10 particles or
#'     more) and the time the filter collapsed (`collapsed_at`, `NA` if it
#'     did not). For runs: the mean and standard deviation of `loglik` over
#'     the runs, their range, and `logLik()`.}
#'   \item{`plot()`}{two panels: the filtered mean with a band of 2 sd on
#'     each side (and the data, when they measure the state: see `data`), and
#'     the ESS at each time with the times of resampling marked (a bar a time,
#'     or over more than 200 times a line, with the resampling times as
#'     ticks). A filter with a history has a
#'     third: the number of distinct ancestors that the particles of the last
#'     time have at each earlier time, on a log scale. It falls going back as
#'     the genealogy collapses, and where it reaches 1 every
#'     `paths(method = "genealogy")` goes through one particle: there such
#'     paths say no more than one draw, and `method = "backward"` is the one to
#'     use. For runs, the run `run`, the first by default, as its title
#'     says.}
#' }
#' @section Standard error:
#' One filter estimates the variance of its own likelihood estimate from
#' the eves of its particles: the particle of the first time that each
#' particle of the last time descends from (Chan and Lai 2013; Lee and
#' Whiteley 2018). Particles of one eve move together; the spread of the
#' weight over the eves is what the estimate sees. With \eqn{S_k}{S_k} the
#' final weight of the particles of eve \eqn{k}{k} and \eqn{m}{m} the draws
#' of the population (the first, and each resampling when `method` is
#' `"multinomial"`), \eqn{v = 1 - (n/(n-1))^m (1 - \sum_k S_k^2)}{v = 1 -
#' (n/(n-1))^m (1 - sum_k S_k^2)} estimates the relative variance of the
#' likelihood estimate (without bias for multinomial resampling), and `se`
#' is \eqn{\sqrt{\log(1 + v)}}{sqrt(log(1 + v))}, 0 where \eqn{v < 0}{v < 0}.
#' The other methods spread the offspring less than independent draws and
#' their resamplings are not counted in \eqn{m}{m}: on the Nile, the
#' rms of `se` over 300 filters came within 10 % of the standard deviation
#' of their log-likelihoods for each method. Tracking the eves costs one
#' integer a particle.
#'
#' The estimate degenerates as the eves coalesce: over many times, or
#' with few particles, the particles come to descend from a few eves, and
#' `se` falls below the truth; where they all descend from one, it says
#' nothing and is `NA`. Then use more particles (about as many as the times
#' that resample), a lower `threshold`, or runs, whose jackknife `se` needs
#' no eves. A collapsed filter and one of one particle have `se` `NA`.
#'
#' @param x,object the result of [particle_filter()].
#' @param digits significant digits of the ESS and the state (log-likelihoods
#'   print to three decimals).
#' @param row.names,optional as for [as.data.frame()]: row names, and
#'   ignored.
#' @param ... for `logLik()` and `summary()`, nothing (any argument is an
#'   error); for the others, ignored.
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
#' plot(runs, run = 2)
#' @name tavrin_filter
NULL

#' @rdname tavrin_filter
#' @export
print.tavrin_filter <- function(x, digits = 4, ...) {
  nT <- length(x$ess)
  cat(sprintf("Particle filter (%s): %s, %s, %s resampling when ESS < %s n\n",
              if (x$guided) "guided" else "bootstrap", counted(nT, "time"), counted(x$n, "particle"), x$method,
              format(x$threshold)))
  cat(sprintf("log-likelihood: %s%s\n", loglik_text(x$loglik), se_text(x)))
  # A filter that collapsed at t has no ESS from t on: it resampled, or
  # not, at the times before t alone, and its history ends at t.
  done <- !is.na(x$ess)
  collapsed <- !all(done)
  before <- if (collapsed) " before the collapse" else ""
  if (any(done)) {
    low <- which.min(x$ess)
    cat(sprintf("resampled at %d of %s%s; ESS: min %s at t = %d%s, mean %s\n", sum(x$resampled, na.rm = TRUE),
                counted(sum(done), "time"), before, format(x$ess[[low]], digits = digits), low,
                if (x$ess[[low]] < x$n / 100) " (below 1 % of n)" else "", format(mean(x$ess[done]), digits = digits)))
  }
  if (!is.null(degenerate <- degenerate_text(x, digits))) cat(sprintf("degenerate: %s\n", degenerate))
  if (collapsed) cat(sprintf("collapsed at t = %d\n", which.min(done)))
  if (!is.null(x$history)) {
    kept <- sum(!vapply(x$history$particles, is.null, logical(1)))
    cat(sprintf("history kept: %s%s of %s (%s)\n", counted(kept, "time"), if (collapsed) ", to the collapse," else "",
                counted(x$n, "particle"), format(structure(history_bytes(x$history), class = "object_size"),
                                                 units = "auto")))
  }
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

# A log-likelihood to three decimals, as the demos print it.
loglik_text <- function(v) formatC(v, format = "f", digits = 3)

#' @rdname tavrin_filter
#' @importFrom stats logLik
#' @export
logLik.tavrin_filter <- function(object, ...) {
  unknown_arguments("logLik", ...)
  structure(object$loglik, df = NA_integer_, nobs = length(object$ess), se = filter_se(object), class = "logLik")
}

filter_se <- function(f) if (is.null(f$loglik_se)) NA_real_ else f$loglik_se

# The se as print() shows it, with why it is missing.
se_text <- function(f) {
  se <- filter_se(f)
  if (!is.na(se)) return(sprintf(" (se %s)", loglik_text(se)))
  if (f$loglik == -Inf || f$n < 2L) return("")
  if (is.null(f$eves)) return(" (se not tracked: this filter kept no eves, as a model built on an older tavrin keeps none)")
  " (se NA: every particle descends from one of the first time; more particles or a lower threshold)"
}

#' @rdname tavrin_filter
#' @export
summary.tavrin_filter <- function(object, ...) {
  unknown_arguments("summary", ...)
  done <- !is.na(object$ess)  # the times before a collapse
  low <- if (any(done)) which.min(object$ess)
  structure(list(loglik = object$loglik, loglik_se = filter_se(object), se_text = se_text(object), n = object$n, times = length(object$ess), method = object$method,
                 threshold = object$threshold, guided = object$guided, resamplings = sum(object$resampled, na.rm = TRUE),
                 min_ess = if (any(done)) object$ess[[low]] else NA_real_,
                 min_ess_time = if (any(done)) object$time[[low]] else NA_real_,
                 mean_ess = if (any(done)) mean(object$ess[done]) else NA_real_,
                 degenerate_times = length(degenerate_times(object$ess, object$n)),
                 collapsed_at = if (!all(done)) object$time[[which.min(done)]] else NA_real_),
            class = "summary.tavrin_filter")
}

#' @rdname tavrin_filter
#' @export
print.summary.tavrin_filter <- function(x, digits = 4, ...) {
  cat(sprintf("Particle filter (%s): %s, %s, %s resampling when ESS < %s n\n",
              if (x$guided) "guided" else "bootstrap", counted(x$times, "time"), counted(x$n, "particle"), x$method,
              format(x$threshold)))
  cat(sprintf("log-likelihood: %s%s\n", loglik_text(x$loglik), x$se_text))
  cat(sprintf("resamplings: %d\n", x$resamplings))
  if (!is.na(x$min_ess))
    cat(sprintf("ESS: min %s at time %s, mean %s\n", format(x$min_ess, digits = digits), format(x$min_ess_time),
                format(x$mean_ess, digits = digits)))
  if (x$degenerate_times > 0L)
    cat(sprintf("degenerate (ESS below %s) at %s\n", format(degenerate_ess), counted(x$degenerate_times, "time")))
  if (!is.na(x$collapsed_at)) cat(sprintf("collapsed at time %s\n", format(x$collapsed_at)))
  invisible(x)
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
#' @param data whether to draw the observations beside the filtered mean of
#'   the first component drawn, on its axis: `TRUE`, `FALSE`, or `NULL` (the
#'   default) to draw them when they plausibly measure that component: one
#'   number per time, to which the filtered mean is closer than their own
#'   average is (in the sum of squares over the times). The Nile's flows are
#'   drawn beside its filtered level; the returns of a stochastic-volatility
#'   model are not drawn on the axis of the log-volatility.
#' @export
plot.tavrin_filter <- function(x, components = seq_len(min(ncol(as.matrix(x$mean)), 3L)), data = NULL, ...) {
  draw_filter(x, components, data, "Particle filter")
  invisible(x)
}

# The panels of plot() for one filter: the state, the ESS and, with a
# history, the ancestors; `title` begins the first panel's title.
draw_filter <- function(x, components, data, title) {
  time <- x$time
  m <- as.matrix(x$mean)
  s <- as.matrix(x$sd)
  names <- state_names(m)
  drawn <- if (is.character(components)) match(components, names) else components
  if (!is.numeric(drawn) || !length(drawn) || anyNA(drawn) || any(drawn < 1 | drawn > ncol(m) | drawn %% 1 != 0))
    fail("plot(): 'components' must be numbers from 1 to %d or names of the state's components (%s)", ncol(m),
         paste(names, collapse = ", "))
  y <- without_times(x$y, x$times)
  if ((is.matrix(y) || is.data.frame(y)) && ncol(y) == 1L) y <- y[, 1L]  # one number per time
  scalar_data <- is.numeric(y) && is.null(dim(y)) && length(y) == length(time)
  data <- if (is.null(data)) scalar_data && measures(as.numeric(y), m[, drawn[[1L]]])
          else check_flag(data, "data", "plot")
  if (data && !scalar_data)
    fail("plot(): 'data' can be TRUE only for observations of one number per time, not %s", describe(y))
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
    with_data <- data && p == 1L
    graphics::par(mar = c(2.5, 4.5, if (p == 1L) 2.5 else 0.5, 1))
    shown <- c(lo, hi, if (with_data) y)
    shown <- shown[is.finite(shown)]  # none when the filter collapsed at its first time
    graphics::plot(range(time), if (length(shown)) range(shown) else c(-1, 1), type = "n", xlab = "",
                   ylab = if (ncol(m) == 1L) "state" else names[[j]],
                   main = if (p == 1L) sprintf("%s: filtered mean +/- 2 sd (n = %d)", title, x$n))
    ok <- !is.na(m[, j])
    band <- grDevices::adjustcolor(colours[p], 0.25)
    graphics::polygon(c(time[ok], rev(time[ok])), c(lo[ok], rev(hi[ok])), col = band, border = NA)
    graphics::lines(time, m[, j], col = colours[p], lwd = 2)
    if (with_data) graphics::points(time, y, pch = 16, cex = 1, col = "grey35")
    if (p == 1L)
      graphics::legend("topright", bty = "n", cex = 0.8,
                       legend = c("filtered mean", "mean +/- 2 sd", if (with_data) "data"),
                       col = c(colours[p], band, if (with_data) "grey35"), lty = c(1, NA, NA), lwd = c(2, NA, NA),
                       pch = c(NA, 15, if (with_data) 16), pt.cex = c(1, 2, 1))
    mark_collapse(p == 1L)
  }
  # The ESS: a bar a time while the bars stay apart; over many times a line,
  # with the resampling times as ticks along the foot, where bars would merge
  # into a block.
  graphics::par(mar = c(if (lineages) 2.5 else 4, 4.5, 1, 1))
  bars <- length(time) <= max_ess_bars
  resampled <- x$resampled %in% TRUE
  graphics::plot(time, x$ess, type = if (bars) "h" else "l",
                 col = if (bars) ifelse(resampled, "firebrick", "grey55") else "grey35",
                 ylim = c(0, 1.3 * x$n), xlab = if (lineages) "" else "time", ylab = "ESS", lwd = if (bars) 2 else 1)
  if (!bars) graphics::rug(time[resampled], col = "firebrick", ticksize = 0.05)
  graphics::abline(h = x$threshold * x$n, lty = 3)
  graphics::legend("top", bty = "n", cex = 0.8, horiz = TRUE, lty = c(1, 1, 3), lwd = c(if (bars) c(2, 2) else c(1, 1), 1),
                   col = c(if (bars) "grey55" else "grey35", "firebrick", "black"),
                   legend = c(if (bars) "ESS, not resampled" else "ESS",
                              if (bars) "ESS, resampled" else "resampled (ticks)", "threshold x n"))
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
}

# The most times whose ESS plot() draws as bars, one a time; beyond, the
# bars of a panel a few hundred pixels wide touch.
max_ess_bars <- 200L

# Whether observations y plausibly measure a state of filtered mean m: over
# the times where both are known, m is closer to y than y's own average is.
# A measurement y = x + noise passes; returns against a log-volatility,
# centred elsewhere and not following it, do not.
measures <- function(y, m) {
  ok <- is.finite(y) & is.finite(m)
  sum(ok) >= 2L && sum((y[ok] - m[ok])^2) < sum((y[ok] - mean(y[ok]))^2)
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
#' @param run for runs, the run to draw: its number.
#' @export
plot.tavrin_filters <- function(x, run = 1, components = seq_len(min(ncol(as.matrix(x[[run]]$mean)), 3L)),
                                data = NULL, ...) {
  if (!length(x)) fail("plot(): no runs: the selection of runs is empty")
  run <- check_count(run, "run", from = 1, caller = "plot")
  if (run > length(x)) fail("plot(): 'run' must be a run from 1 to %d, not %d", length(x), run)
  draw_filter(x[[run]], components, data, sprintf("Particle filter, run %d of %d", run, length(x)))
  invisible(x)
}

#' @rdname tavrin_filter
#' @param i the runs to keep: their numbers, negative numbers for the runs
#'   to leave out, or logicals; an index of a run
#'   that does not exist, `NA` or a name (the runs have none) is an error.
#' @export
`[.tavrin_filters` <- function(x, i) {
  if (missing(i)) return(x)
  # The runs that R's own indexing of their numbers selects: NA for an index
  # past the last run, NA or a name, which would leave a NULL in place of a
  # filter.
  kept <- tryCatch(if (is.numeric(i) || is.logical(i)) seq_along(x)[i],
                   error = function(e) fail("runs[i]: 'i' = %s: %s", index_text(i), conditionMessage(e)))
  if (is.null(kept) || anyNA(kept))
    fail("runs[i]: 'i' = %s asks for runs that do not exist among these %s; give numbers from 1 to %d, negative numbers or logicals",
         index_text(i), counted(length(x), "run"), length(x))
  structure(unclass(x)[kept], class = "tavrin_filters")
}

# An index as the user wrote it, cut short: "5", "c(1, NA)", "\"a\"".
index_text <- function(i) {
  s <- paste(deparse(i, width.cutoff = 60L), collapse = " ")
  if (nchar(s) > 60L) paste0(substr(s, 1L, 57L), "...") else s
}

#' @rdname tavrin_filter
#' @export
logLik.tavrin_filters <- function(object, ...) {
  unknown_arguments("logLik", ...)
  ll <- run_logliks(object)
  value <- if (length(ll) > 1L) log_mean_exp(ll) else c(ll, NA_real_)
  structure(value[[1L]], df = NA_integer_, nobs = length(object[[1L]]$ess), se = value[[2L]], class = "logLik")
}

run_logliks <- function(x) {
  if (!length(x)) fail("no runs: the selection of runs is empty")
  vapply(x, function(f) f$loglik, numeric(1))
}

#' @rdname tavrin_filter
#' @export
summary.tavrin_filters <- function(object, ...) {
  unknown_arguments("summary", ...)
  ll <- run_logliks(object)
  kept <- ll[ll > -Inf]  # the runs that did not collapse
  structure(list(runs = length(ll), collapsed = sum(ll == -Inf), mean = mean(kept), sd = stats::sd(kept),
                 min = if (length(kept)) min(kept) else NA_real_, max = if (length(kept)) max(kept) else NA_real_,
                 logLik = as.numeric(ll <- logLik(object)), logLik_se = attr(ll, "se")),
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
  cat(sprintf("log of the mean likelihood estimate: %s%s\n", f(x$logLik),
              if (!is.na(x$logLik_se)) sprintf(" (se %s)", f(x$logLik_se)) else ""))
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

#' One-step residuals of a particle filter
#'
#' The standardised one-step residuals \eqn{(y_t - m_t) / s_t}{(y_t - m_t) / s_t} of a filter
#' run with `predictive = TRUE` (see [particle_filter()]), where \eqn{m_t}{m_t} and
#' \eqn{s_t}{s_t} are the weighted mean and sd of the observations that the model's `observe`
#' drew at `t`, one a particle, from the particles moved to `t` before `y_t` was seen. Under
#' the model they are about independent, of mean 0 and sd 1; an `NA` observation gives `NA`.
#'
#' @param object a filter of [particle_filter()] run with `predictive = TRUE` and a model
#'   with an `observe` part, over observations that are numbers (a vector, a matrix or a
#'   data frame).
#' @param ... nothing (any argument is an error).
#' @return A vector of `T` residuals for observations of one number a time given as a
#'   vector, else a `T x p` matrix, a column per component of the observation.
#' @seealso [particle_filter()], whose `predictive` element holds the means and sds.
#' @examples
#' m <- state_space_model(init = function(n) rnorm(n, 1120, 100),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   observe = function(x, t) rnorm(length(x), x, sqrt(15099)))
#' set.seed(1)
#' pf <- particle_filter(as.numeric(Nile), m, n = 500, predictive = TRUE)
#' r <- residuals(pf)
#' c(mean = mean(r), sd = sd(r))
#' @importFrom stats residuals
#' @export
residuals.tavrin_filter <- function(object, ...) {
  unknown_arguments("residuals", ...)
  p <- object$predictive
  if (is.null(p))
    fail("residuals(): the filter kept no predictive figures; run it with particle_filter(predictive = TRUE)")
  obs <- startsWith(p$component, "observation")
  if (!any(obs))
    fail(paste0("residuals(): the filter's model has no 'observe', whose draws give the predictive mean and sd of ",
                "the observations; give it one, state_space_model(observe = )"))
  y <- filter_data(object$y, "residuals", object$times)$y
  if (!is.numeric(y))
    fail("residuals(): the observations are %s; residuals need numbers, a vector or a matrix", describe(y))
  components <- unique(p$component[obs])
  Y <- as.matrix(y)
  if (ncol(Y) != length(components))
    fail("residuals(): observe() gives %s a particle, the observations have %s", counted(length(components), "component"),
         counted(ncol(Y), "component"))
  nT <- nrow(Y)
  m <- matrix(p$mean[obs], nT, byrow = TRUE)
  s <- matrix(p$sd[obs], nT, byrow = TRUE)
  r <- (Y - m) / s
  if (!is.matrix(y)) return(as.vector(r))
  dimnames(r) <- list(NULL, if (is.null(colnames(y))) components else colnames(y))
  r
}
