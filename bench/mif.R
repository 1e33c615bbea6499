# The cost of an IF2 iteration of mif() against one particle_filter() call
# of the same n and model that resamples at every time (threshold = 1), as
# IF2 does: a chain of K iterations runs K filters whose particles carry
# their parameters, timed against a loop of K particle_filter() calls at a
# fixed point.  Both are the same loop (R/engine.R); what an iteration adds
# is its own work at each time: the normal steps of the parameters (here
# two, each as many draws as the transition's own), model(theta) once a
# time, which here takes exp() of each particle's two parameters, the
# parameters resampled with the particles, and the model's draws and
# densities with one sd per particle; what it leaves out is the filter's
# ESS, means and sds.  A chain draws from its own L'Ecuyer-CMRG stream, so
# the loop runs on that generator too.  The Nile under its local-level
# model, rw_sd 0.02 on log_q and log_r, n = 1000 and 10000; after a round
# that warms up R's heap, the repetitions alternate, and the table gives the
# medians, as milliseconds per iteration and per call, and their ratio.
# Target: at most 1.3 at every n.  Run it pinned to a core (taskset -c 1).
#
# Measured (one pinned core of a shared machine): 1.29 at n = 1e3, 1.34 at
# 1e4, as before the loop was shared (1.28 and 1.34 at f9ede69): the
# target is met at 1e3 only.
# Of an iteration at n = 1e4 (Rprof), the model's own draws and densities
# take about 60 %; beyond the filter's work, the steps of the walk (two
# dqrnorm() of n, 35 us each) and model(theta) (about 100 us) are most of
# what IF2 adds, the parameters' resampling some 30 us a time.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/mif.R)

library(tavrin)

sizes <- c(1e3, 1e4)
iterations <- c(40, 6)
repetitions <- c(9, 7)
target <- 1.3

y <- as.numeric(datasets::Nile)
model <- function(theta) {
  q <- exp(theta[["log_q"]])
  r <- exp(theta[["log_r"]])
  list(init = function(n) rnorm(n, 1120, 100),
       transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
}
start <- c(log_q = 7.3, log_r = 9.6)
rw_sd <- c(log_q = 0.02, log_r = 0.02)

# k filters at `start` resampling at every time, on the chain's generator.
filters <- function(n, k) {
  old <- RNGkind("L'Ecuyer-CMRG")[1]
  on.exit(RNGkind(old))
  m <- model(as.list(start))
  for (i in seq_len(k)) particle_filter(y, m, n = n, threshold = 1, progress = FALSE)
}

contenders <- list(
  mif = function(n, k) mif(y, model, start, rw_sd, n = n, iterations = k, progress = FALSE),
  filter = function(n, k) filters(n, k))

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
    for (c in if (r %% 2) 1:2 else 2:1) {
      set.seed(r)
      if (r > 0) times[r, c] <- elapsed(function() suppressWarnings(contenders[[c]](n, k), classes = "tavrin_degenerate"))
      else suppressWarnings(contenders[[c]](n, k), classes = "tavrin_degenerate")
    }
  }
  per <- 1e3 * apply(times, 2, stats::median) / k  # ms per iteration, per call
  ratio <- per[["mif"]] / per[["filter"]]
  data.frame(n = format(n, scientific = TRUE), K = k, "ms/iteration" = per[["mif"]], "ms/filter" = per[["filter"]],
             ratio = ratio, target = sprintf("<= %.2f", target), met = if (ratio <= target) "yes" else "no",
             check.names = FALSE)
})
table <- do.call(rbind, rows)
cat(sprintf(paste0("mif() of K iterations against K particle_filter(threshold = 1) calls, both on L'Ecuyer-CMRG;\n",
                   "medians of %s repetitions.\n\n"), paste(repetitions, collapse = "/")))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nmif() targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))
