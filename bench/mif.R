# The cost of an IF2 iteration of mif() against one particle_filter() call
# of the same n and model: a chain of K iterations runs K filters whose
# particles carry their parameters, timed against a loop of K
# particle_filter() calls at a fixed point.  What an iteration adds is its
# own work at each time: the normal steps of the parameters (here two, each
# as many draws as the transition's own), model(theta) once a time, the
# parameters resampled with the particles, at every time where the filter
# resamples when its ESS falls below n / 2.  A chain draws from its own
# L'Ecuyer-CMRG stream, so the loop runs on that generator too.  The Nile
# under its local-level model, n = 100, 1000 and 10000; after a round that
# warms up R's heap, the repetitions alternate, and the table gives the
# medians, as milliseconds per iteration and per call, and their ratio.
# Target: at most 1.2 at every n.
#
# Measured (2 shared cores): 1.39 at n = 1e2, 1.38 at 1e3, 1.41 at 1e4;
# the target is not met.  The steps of the walks come from dqrng's
# generator (before, from R's rnorm(): 2.4, 2.8 and 2.9), so what is left
# is IF2's own work at each time: the two parameters gathered after the
# resampling at every time (this filter resamples at some times only), the
# resampling itself, two draws and sums of the steps, and model(theta).
# This model's own work at a time is one normal draw and one density per
# particle; a model whose step costs more comes closer to 1.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/mif.R)

library(tavrin)

sizes <- c(1e2, 1e3, 1e4)
iterations <- c(200, 40, 6)
repetitions <- c(7, 7, 5)
target <- 1.2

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

# k filters at `start`, on the chain's generator.
filters <- function(n, k) {
  old <- RNGkind("L'Ecuyer-CMRG")[1]
  on.exit(RNGkind(old))
  m <- model(as.list(start))
  for (i in seq_len(k)) particle_filter(y, m, n = n, progress = FALSE)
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
cat(sprintf(paste0("mif() of K iterations against K particle_filter() calls, both on L'Ecuyer-CMRG;\n",
                   "medians of %s repetitions.\n\n"), paste(repetitions, collapse = "/")))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nmif() targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))
