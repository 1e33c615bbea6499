# The cost of a pmmh() iteration against one particle_filter() call of the
# same n: a chain of K iterations runs K + 1 filters (one at the start), so
# it is timed against a loop of K + 1 particle_filter() calls at a fixed
# point of the same model.  What the chain adds is its bookkeeping: the
# proposal, the prior, model(theta), the acceptance, the adaptation during
# warmup (half the iterations, as by default) and the run on the future
# plan.  The Nile under its local-level model, n = 100, 1000 and 10000;
# the repetitions alternate and the table gives the medians, as
# milliseconds per iteration and per call, and the median ratio within a
# repetition.  Target: at most 1.05 at every n.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/pmmh.R)

library(tavrin)

sizes <- c(1e2, 1e3, 1e4)
iterations <- c(400, 100, 20)
repetitions <- c(9, 7, 5)
target <- 1.05

y <- as.numeric(datasets::Nile)
model <- function(theta) {
  q <- exp(theta[["log_q"]])
  r <- exp(theta[["log_r"]])
  list(init = function(n) rnorm(n, 1120, 100),
       transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
}
log_prior <- function(theta) dnorm(theta[["log_q"]], 6.5, 0.5, log = TRUE) + dnorm(theta[["log_r"]], 9.9, 0.3, log = TRUE)
start <- c(log_q = 6.65, log_r = 9.75)

contenders <- list(
  pmmh = function(n, k) pmmh(y, model, log_prior, start, n = n, iterations = k, progress = FALSE),
  particle_filter = function(n, k) {
    m <- model(start)
    for (i in seq_len(k + 1)) particle_filter(y, m$init, m$transition, m$log_density, n = n, progress = FALSE)
  })

elapsed <- function(f) {
  gc()
  t0 <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - t0
}

rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  k <- iterations[j]
  times <- matrix(NA_real_, repetitions[j], 2, dimnames = list(NULL, names(contenders)))
  for (r in seq_len(repetitions[j])) {
    order <- if (r %% 2) 1:2 else 2:1
    for (c in order) {
      set.seed(r)
      times[r, c] <- elapsed(function() contenders[[c]](n, k))
    }
  }
  ratio <- stats::median(times[, "pmmh"] / times[, "particle_filter"])
  data.frame(n = format(n, scientific = TRUE), iterations = k,
             "ms/iteration" = 1e3 * stats::median(times[, "pmmh"]) / k,
             "ms/filter" = 1e3 * stats::median(times[, "particle_filter"]) / (k + 1),
             ratio = ratio, target = sprintf("<= %.2f", target), met = if (ratio <= target) "yes" else "no",
             check.names = FALSE)
})
table <- do.call(rbind, rows)
cat(sprintf("pmmh() of K iterations against K + 1 particle_filter() calls; medians of %s repetitions.\n\n",
            paste(repetitions, collapse = "/")))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\npmmh() targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))
