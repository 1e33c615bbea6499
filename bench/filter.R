# particle_filter() against the loop a user would write by hand over the same
# three functions: the same increments, filtered means and sds, ess() and
# resample() at every step.  The Nile under its local-level model, n = 1e2,
# 1e3 and 1e4 particles; each repetition runs both from the same seed, in an
# order that alternates, and the table gives the medians, as microseconds per
# time step and as the ratio of particle_filter() to the hand-written loop
# measured in the same run.  Target: at most 1.10 at every n.  Then the
# weighted mean and sd of a step at n = 1e5 and 1e6, by sum() and by
# crossprod().
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/filter.R)

library(tavrin)

sizes <- c(1e2, 1e3, 1e4)
repetitions <- c(201, 61, 21)
target <- 1.10

y <- as.numeric(datasets::Nile)
fit <- stats::StructTS(datasets::Nile, "level")
q <- fit$coef[["level"]]
r <- fit$coef[["epsilon"]]
a0 <- fit$model0$a
# A start as spread as the flow itself: StructTS's own, 1e4 times the
# variance of the data, would leave a filter of 100 particles about one at
# t = 1, where it warns that its weights degenerated.
P1 <- stats::var(y)
init <- function(n) rnorm(n, a0, sqrt(P1))
transition <- function(x, t) x + rnorm(length(x), 0, sqrt(q))
log_density <- function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE)

# The hand-written bootstrap filter: log-weights carried between steps,
# resampling when the ESS falls below n / 2.
by_hand <- function(y, init, transition, log_density, n, method = "systematic", threshold = 0.5) {
  nT <- length(y)
  steps <- ess_t <- x_mean <- x_sd <- numeric(nT)
  resampled <- logical(nT)
  x <- init(n)
  lw <- rep(-log(n), n)
  for (t in seq_len(nT)) {
    if (t > 1) x <- transition(x, t)
    a <- lw + log_density(y[t], x, t)
    top <- max(a)
    e <- exp(a - top)
    s <- sum(e)
    steps[t] <- top + log(s)
    W <- e / s
    x_mean[t] <- sum(W * x)
    x_sd[t] <- sqrt(sum(W * (x - x_mean[t])^2))
    ess_t[t] <- ess(W)
    resampled[t] <- ess_t[t] < threshold * n
    if (resampled[t]) {
      x <- x[resample(W, n, method)]
      lw <- rep(-log(n), n)
    } else {
      lw <- a - steps[t]
    }
  }
  list(loglik = sum(steps), loglik_steps = steps, ess = ess_t, resampled = resampled, mean = x_mean, sd = x_sd)
}

contenders <- list(
  "particle_filter()" = function(n) particle_filter(y, init, transition, log_density, n = n, progress = FALSE),
  "by hand" = function(n) by_hand(y, init, transition, log_density, n))

# Median seconds per run of each contender, and the two results of the last
# repetition.
time_both <- function(n, reps) {
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names(contenders)))
  out <- list()
  for (i in seq_len(reps)) {
    for (k in if (i %% 2) 1:2 else 2:1) {
      set.seed(i)
      t0 <- bench::hires_time()
      out[[k]] <- contenders[[k]](n)
      times[i, k] <- as.numeric(bench::hires_time() - t0)
    }
  }
  list(median = apply(times, 2, median), out = out)
}

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
cat(sprintf("\nparticle_filter() against a hand-written loop: Nile, %d steps; %s; %s\n", length(y),
            trimws(sub("^model name\\s*:", "", cpu)), R.version.string))
cat(sprintf("Medians of %s repetitions at n = %s, alternating, the same seed for both.\n\n",
            paste(repetitions, collapse = "/"), paste(format(sizes, scientific = TRUE), collapse = "/")))
invisible(time_both(100, 5))  # warm up
rows <- list()
for (s in seq_along(sizes)) {
  n <- sizes[s]
  res <- time_both(n, repetitions[s])
  pf <- res$out[[1]]
  hand <- res$out[[2]]
  # The same seed gives the same draws: the two compute the same filter.
  stopifnot(identical(pf$resampled, hand$resampled),
            isTRUE(all.equal(pf$loglik_steps, hand$loglik_steps, tolerance = 1e-12)),
            isTRUE(all.equal(pf$sd, hand$sd, tolerance = 1e-12)))
  ratio <- res$median[[1]] / res$median[[2]]
  rows[[s]] <- data.frame(n = format(n, scientific = TRUE),
                          "us/step particle_filter()" = sprintf("%.1f", res$median[[1]] / length(y) * 1e6),
                          "us/step by hand" = sprintf("%.1f", res$median[[2]] / length(y) * 1e6),
                          "ratio" = sprintf("%.3f", ratio), "target" = sprintf("<= %.2f", target),
                          "met" = if (ratio <= target) "yes" else "NO", check.names = FALSE)
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = TRUE)
cat(sprintf("\nparticle_filter() targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))

# The weighted mean and sd at n = 1e5 and 1e6, where they take a large share
# of a step: by sum(W * x), which makes W * x and (x - m)^2 and sums them in
# long double, and by crossprod(), which particle_filter() uses and which
# sums in one pass without making W * x.  Each beside a whole step of
# particle_filter() on the first 10 years (medians).
large <- c(1e5, 1e6)
moment_rows <- list()
for (s in seq_along(large)) {
  n <- large[s]
  set.seed(1)
  x <- rnorm(n, 1000, 50)
  W <- rexp(n)
  W <- W / sum(W)
  timing <- bench::mark(
    "sum(W * x)" = { m <- sum(W * x); sqrt(sum(W * (x - m)^2)) },
    "crossprod()" = { m <- crossprod(W, x)[[1L]]; sqrt(crossprod(W, (x - m)^2)[[1L]]) },
    check = FALSE, min_iterations = 15, filter_gc = FALSE)
  steps <- vapply(1:5, function(i) {
    set.seed(i)
    t0 <- bench::hires_time()
    particle_filter(y[1:10], init, transition, log_density, n = n, progress = FALSE)
    as.numeric(bench::hires_time() - t0) / 10
  }, numeric(1))
  ms <- 1e3 * as.numeric(timing$median)
  step <- 1e3 * stats::median(steps)
  moment_rows[[s]] <- data.frame(n = format(n, scientific = TRUE),
                                 "ms sum(W * x)" = sprintf("%.2f", ms[1]), "ms crossprod()" = sprintf("%.2f", ms[2]),
                                 "ms/step particle_filter()" = sprintf("%.1f", step),
                                 "step saved" = sprintf("%.0f %%", 100 * (ms[1] - ms[2]) / (step + ms[1] - ms[2])),
                                 check.names = FALSE)
}
cat("\nThe weighted mean and sd of a step, two ways, beside a step of particle_filter():\n\n")
print(do.call(rbind, moment_rows), row.names = FALSE, right = TRUE)
