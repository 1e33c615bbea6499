# The particle filter of the client package tavrinpf (tests/client) in C++,
# calling tavrin through tavrin_api.h, against the same filter written in R
# with tavrin's R functions: time per step (the Nile's 100 observations, a
# systematic resampling whenever the ESS falls below N / 2), at N = 100, 1e3
# and 1e4 particles.  Each repetition runs both from the same seed, in an
# order that alternates; the table gives the medians and their ratio.
#
#   make bench            (or: R_LIBS=<library with tavrin and tavrinpf> Rscript bench/bench_client.R)

library(tavrinpf)

steps <- length(datasets::Nile)

# Seconds of each of the two contenders (functions of no argument) in each
# of `reps` repetitions: both from the seed of the repetition, in an order
# that alternates.
alternate <- function(reps, contenders) {
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names(contenders)))
  for (r in seq_len(reps)) {
    for (k in if (r %% 2) 1:2 else 2:1) {
      set.seed(r)
      t0 <- bench::hires_time()
      contenders[[k]]()
      times[r, k] <- as.numeric(bench::hires_time() - t0)
    }
  }
  times
}

sizes <- c(100, 1000, 10000)
repetitions <- c(201, 51, 15)
rows <- list()
for (s in seq_along(sizes)) {
  N <- sizes[s]
  times <- alternate(repetitions[s], list("C++" = function() pf_nile(N), R = function() pf_nile_r(N)))
  med <- apply(times, 2, median) / steps
  rows[[s]] <- data.frame(N = format(N, scientific = TRUE),
                          "C++ us/step" = sprintf("%.1f", med[["C++"]] * 1e6),
                          "R us/step" = sprintf("%.1f", med[["R"]] * 1e6),
                          "C++ / R" = sprintf("%.3f", med[["C++"]] / med[["R"]]),
                          check.names = FALSE)
}
cat(sprintf("Particle filter time per step, medians of %s runs at N = %s\n",
            paste(repetitions, collapse = "/"), paste(format(sizes, scientific = TRUE), collapse = "/")))
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)

# particle_filter() against the client's C++ filter at 1e5 and 1e6 particles:
# the same model, start and resampling (systematic when the ESS falls below
# N / 2).  At these sizes both spend most of a step drawing and weighing;
# particle_filter() also gives the filtered mean and sd at each time.
# Target: at most 1.5.
library(tavrin)
y <- as.numeric(datasets::Nile)
P0 <- 1e4 * stats::var(y)
init <- function(n) stats::rnorm(n, y[1], sqrt(P0))
transition <- function(x, t) x + stats::rnorm(length(x), 0, sqrt(1469.1))
log_density <- function(y_t, x, t) stats::dnorm(y_t, x, sqrt(15098.5), log = TRUE)
large <- c(1e5, 1e6)
large_reps <- c(7, 5)
rows <- list()
for (s in seq_along(large)) {
  N <- large[s]
  times <- alternate(large_reps[s],
                     list("particle_filter()" = function() particle_filter(y, init, transition, log_density, n = N,
                                                                           progress = FALSE),
                          "C++" = function() pf_nile(N)))
  ratio <- median(times[, 1] / times[, 2])
  rows[[s]] <- data.frame(N = format(N, scientific = TRUE),
                          "particle_filter() ms/step" = sprintf("%.1f", median(times[, 1]) / steps * 1e3),
                          "C++ ms/step" = sprintf("%.1f", median(times[, 2]) / steps * 1e3),
                          ratio = sprintf("%.3f", ratio), target = "<= 1.50", met = if (ratio <= 1.5) "yes" else "NO",
                          check.names = FALSE)
}
cat(sprintf("\nparticle_filter() against the C++ filter, medians of %s runs (ratio: the median within a run)\n",
            paste(large_reps, collapse = "/")))
print(do.call(rbind, rows), row.names = FALSE, right = TRUE)
