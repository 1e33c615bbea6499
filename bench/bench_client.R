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
