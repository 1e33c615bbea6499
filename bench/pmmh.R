# The cost of a pmmh() iteration against one particle_filter() call of the
# same n: a chain of K iterations runs K + 1 filters (one at the start), so
# it is timed against a loop of K + 1 particle_filter() calls at a fixed
# point of the same model.  What the chain adds is its bookkeeping: the
# proposal, the prior, model(theta), the acceptance, the adaptation during
# warmup (half the iterations, as by default) and the run on the future
# plan.  A chain draws from its own L'Ecuyer-CMRG stream, whose normal
# draws cost more than those of R's default Mersenne-Twister, so the loop
# runs on that generator; a second loop on Mersenne-Twister shows what the
# generator itself costs.  The Nile under its local-level model, n = 100,
# 1000 and 10000; after a round that warms up R's heap (which decides much
# of a filter's cost while it grows), the repetitions alternate, and the
# table gives the medians, as milliseconds per iteration and per call, and
# their ratio.  Target: at most 1.05 at every n, against the loop on the
# chain's generator.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/pmmh.R)

library(tavrin)

sizes <- c(1e2, 1e3, 1e4)
iterations <- c(1000, 100, 20)
repetitions <- c(9, 9, 7)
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

# k + 1 filters at `start`, drawing from the given generator.
filters <- function(n, k, kind) {
  old <- RNGkind(kind)[1]
  on.exit(RNGkind(old))
  m <- model(start)
  for (i in seq_len(k + 1)) particle_filter(y, m$init, m$transition, m$log_density, n = n, progress = FALSE)
}

contenders <- list(
  pmmh = function(n, k) pmmh(y, model, log_prior, start, n = n, iterations = k, progress = FALSE),
  lecuyer = function(n, k) filters(n, k, "L'Ecuyer-CMRG"),
  mersenne = function(n, k) filters(n, k, "Mersenne-Twister"))

# The processor time of f(), which other processes on a shared machine
# disturb less than the time on the clock; everything runs in this process.
elapsed <- function(f) {
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- cpu()
  f()
  cpu() - t0
}

rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  k <- iterations[j]
  times <- matrix(NA_real_, repetitions[j], length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in 0:repetitions[j]) {  # round 0 warms up R's heap and is not counted
    for (c in if (r %% 2) 1:3 else 3:1) {
      set.seed(r)
      if (r > 0) times[r, c] <- elapsed(function() contenders[[c]](n, k)) else contenders[[c]](n, k)
    }
  }
  per <- 1e3 * apply(times, 2, stats::median) / c(k, k + 1, k + 1)  # ms per iteration, per call
  ratio <- per[["pmmh"]] / per[["lecuyer"]]
  data.frame(n = format(n, scientific = TRUE), K = k, "ms/iteration" = per[["pmmh"]], "ms/filter" = per[["lecuyer"]],
             ratio = ratio, target = sprintf("<= %.2f", target), met = if (ratio <= target) "yes" else "no",
             "ms/filter MT" = per[["mersenne"]], "ratio to MT" = per[["pmmh"]] / per[["mersenne"]],
             check.names = FALSE)
})
table <- do.call(rbind, rows)
cat(sprintf(paste0("pmmh() of K iterations against K + 1 particle_filter() calls on L'Ecuyer-CMRG, the chain's\n",
                   "generator, and on Mersenne-Twister (MT), R's default; medians of %s repetitions.\n\n"),
            paste(repetitions, collapse = "/")))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\npmmh() targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))
