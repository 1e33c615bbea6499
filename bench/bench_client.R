# The particle filter of the client package tavrinpf (tests/client) in C++,
# calling tavrin through tavrin_api.h, against the same filter written in R
# with tavrin's R functions: time per step (the Nile's 100 observations, a
# systematic resampling whenever the ESS falls below N / 2), at N = 100, 1e3
# and 1e4 particles.  Each repetition runs both from the same seed, in an
# order that alternates; the table gives the medians and their ratio.
#
#   make bench            (or: R_LIBS=<library with tavrin and tavrinpf> Rscript bench/bench_client.R)

library(tavrinpf)

sizes <- c(100, 1000, 10000)
repetitions <- c(201, 51, 15)
steps <- length(datasets::Nile)

rows <- list()
for (s in seq_along(sizes)) {
  N <- sizes[s]
  times <- matrix(NA_real_, repetitions[s], 2, dimnames = list(NULL, c("C++", "R")))
  for (r in seq_len(repetitions[s])) {
    for (k in if (r %% 2) 1:2 else 2:1) {
      set.seed(r)
      f <- if (k == 1) pf_nile else pf_nile_r
      t0 <- bench::hires_time()
      f(N)
      times[r, k] <- as.numeric(bench::hires_time() - t0)
    }
  }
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
large_reps <- c(7, 3)
rows <- list()
for (s in seq_along(large)) {
  N <- large[s]
  times <- matrix(NA_real_, large_reps[s], 2, dimnames = list(NULL, c("particle_filter()", "C++")))
  for (r in seq_len(large_reps[s])) {
    for (k in if (r %% 2) 1:2 else 2:1) {
      set.seed(r)
      t0 <- bench::hires_time()
      if (k == 1) particle_filter(y, init, transition, log_density, n = N, progress = FALSE) else pf_nile(N)
      times[r, k] <- as.numeric(bench::hires_time() - t0)
    }
  }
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
