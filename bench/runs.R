# particle_filter(runs =) spread over multisession workers against the same
# runs of a hand-written filter spread by a bare future.apply::future_lapply():
# the speed-up of each over its own sequential run, and their ratio.  The
# Nile under its local-level model, 8 runs at n = 1e4 (about 0.1 s a run) and
# 16 runs at n = 1e3 (about 0.01 s), on 4 workers.  Target: the ratio at least
# 0.90 at n = 1e4.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/runs.R)

library(tavrin)
library(future)

y <- as.numeric(datasets::Nile)
init <- function(n) rnorm(n, 1100, 300)
transition <- function(x, t) x + rnorm(length(x), 0, 38)
log_density <- function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE)

# The filter a user writes by hand, giving its log-likelihood.
by_hand <- function(i, n) {
  x <- init(n)
  lw <- rep(-log(n), n)
  loglik <- 0
  for (t in seq_along(y)) {
    if (t > 1) x <- transition(x, t)
    a <- lw + log_density(y[t], x, t)
    top <- max(a)
    s <- sum(exp(a - top))
    loglik <- loglik + top + log(s)
    W <- exp(a - top) / s
    if (ess(W) < n / 2) {
      x <- x[resample(W)]
      lw <- rep(-log(n), n)
    } else {
      lw <- log(W)
    }
  }
  loglik
}

contenders <- list(
  "particle_filter()" = function(runs, n) particle_filter(y, init, transition, log_density, n = n, runs = runs),
  "future_lapply()" = function(runs, n) future.apply::future_lapply(seq_len(runs), by_hand, n = n, future.seed = TRUE))

# Median seconds of each contender over reps, alternating.
time_all <- function(runs, n, reps) {
  times <- matrix(NA_real_, reps, 2)
  for (i in seq_len(reps)) for (k in if (i %% 2) 1:2 else 2:1) {
    t0 <- bench::hires_time()
    contenders[[k]](runs, n)
    times[i, k] <- as.numeric(bench::hires_time() - t0)
  }
  apply(times, 2, median)
}

workers <- 4
cases <- list(list(runs = 8, n = 1e4, reps = 7, target = 0.9), list(runs = 16, n = 1e3, reps = 7, target = NA))
cat(sprintf("\nRuns on %d multisession workers (%d cores): speed-up over plan(sequential), medians of 7\n\n",
            workers, future::availableCores()))
rows <- list()
for (case in cases) {
  plan("sequential")
  alone <- time_all(case$runs, case$n, case$reps)
  plan(multisession, workers = workers)
  time_all(case$runs, case$n, 1)  # the workers start and load tavrin
  spread <- time_all(case$runs, case$n, case$reps)
  plan("sequential")
  up <- alone / spread
  ratio <- up[[1]] / up[[2]]
  rows[[length(rows) + 1L]] <- data.frame(
    runs = case$runs, n = format(case$n, scientific = TRUE), "s/run" = sprintf("%.3f", alone[[1]] / case$runs),
    "speed-up particle_filter()" = sprintf("%.2f", up[[1]]), "speed-up future_lapply()" = sprintf("%.2f", up[[2]]),
    ratio = sprintf("%.2f", ratio), target = if (is.na(case$target)) "" else sprintf(">= %.2f", case$target),
    met = if (is.na(case$target)) "" else if (ratio >= case$target) "yes" else "NO", check.names = FALSE)
}
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
