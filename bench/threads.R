# The filter of the C++ Nile model (inst/examples/nile_model.cpp) on the
# parallel streams with threads = 1 against threads = k (2 here, or
# TAVRIN_BENCH_THREADS), at n = 1e4, 1e5 and 1e6, with the filter on R's
# generator (threads unset) beside them.  The three give the time on the
# clock (processor time adds up the threads'); after a round that warms up
# R's heap, the repetitions alternate, and the table gives the medians, as
# milliseconds per filter, and the ratio of threads = 1 to threads = k.
# Targets, on a machine with 8 free cores (TAVRIN_BENCH_THREADS=8): at least
# 4 at n = 1e6, at least 2 at n = 1e4; with fewer threads the ratio is
# shown, with no target.
#
# Measured (a machine of nominally 2 cores shared with other sessions, 15
# processors visible): threads = 2 against threads = 1, 1.3 at n = 1e4 and
# 1.5 at n = 1e6 with the load at 0.5, 1.2 and 1.2 with the load at 2;
# threads = 8 (TAVRIN_BENCH_THREADS=8), 2.0 at n = 1e4 and 2.5 at n = 1e6
# (target 4: not met here, with other sessions on the machine).  Every step
# moves, weighs and sums the blocks in parallel, leaving to one thread the
# pooling of the blocks' sums, the resampling (one call on the whole
# population, on R's generator) and the copies of the weights: about 5 %
# of a filter with threads = 1 at n = 1e6 (perf), so that on two free
# cores the ratio could come near 1.9; the rest is the other sessions and
# the memory the threads share (at n = 1e6 a step reads and writes some 40
# MB).  At n = 1e4 a step lasts about 0.2 ms, in which waking the workers
# counts.  threads = 1 itself runs in about half the time of R's
# generator: its normals were then Marsaglia's polar method on xoshiro256+, R's
# are by inversion.
# With the waits blocking (two processors of the machine given by taskset,
# others' load at about 3): threads = 2 against 1, 1.08 at n = 1e4, 1.57 at
# 1e5 and 1.22 to 1.25 at 1e6; the spinning pool before, 1.17, 1.65 and
# 1.20 to 1.44 in the same runs.
# With runs of neighbouring blocks handed to the pool (2027-01-04, six
# processors 0-5 by taskset, others' load 4 to 9): threads = 6 against 1,
# 0.94 at n = 1e4, 2.65 at 1e5 and 2.91 at 1e6 (a block at a time in the
# same hour: 1.00, 1.84, 2.00); bench/README.md has the table.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/threads.R)

library(tavrin)

k <- as.integer(Sys.getenv("TAVRIN_BENCH_THREADS", "2"))
sizes <- c(1e4, 1e5, 1e6)
filters <- c(20, 2, 1)  # per repetition
repetitions <- c(7, 5, 5)
targets <- c(2, 3, 4)  # at threads = 8

options(tavrin.cache = file.path(tempdir(), "tavrin-bench-threads"))
nile <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
model <- nile(c(log_q = log(1469), log_r = log(15099)))
y <- as.numeric(datasets::Nile)

contenders <- list(r_generator = NULL, threads_1 = 1L, threads_k = k)

rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  times <- matrix(NA_real_, repetitions[j], length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in 0:repetitions[j]) {  # round 0 warms up R's heap and is not counted
    for (c in if (r %% 2) seq_along(contenders) else rev(seq_along(contenders))) {
      set.seed(r)
      took <- system.time(for (i in seq_len(filters[j]))
        particle_filter(y, model, n = n, threads = contenders[[c]], progress = FALSE))[["elapsed"]]
      if (r > 0) times[r, c] <- took
    }
  }
  per <- 1e3 * apply(times, 2, stats::median) / filters[j]
  ratio <- per[["threads_1"]] / per[["threads_k"]]
  data.frame(n = format(n, scientific = TRUE), "ms R's generator" = per[["r_generator"]],
             "ms threads = 1" = per[["threads_1"]], "ms threads = k" = per[["threads_k"]], ratio = ratio,
             target = if (k >= 8) sprintf(">= %g", targets[j]) else "-",
             met = if (k < 8) "-" else if (ratio >= targets[j]) "yes" else "no", check.names = FALSE)
})
table <- do.call(rbind, rows)
cat(sprintf(paste0("particle_filter() of the C++ Nile model, threads = 1 against threads = %d (k), and on R's\n",
                   "generator; the time on the clock, medians of %s repetitions.\n\n"), k,
            paste(repetitions, collapse = "/")))
print(format(table, digits = 3), row.names = FALSE)
if (k >= 8) cat(sprintf("\nthreads targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))

# More threads than processors.  Each filter in an R process of its own,
# held by taskset to one processor (threads = 4 at n = 2e4) or two
# (threads = 6 at n = 1e4), threads = 1 against threads = k in it: the
# waits of the pool block, and the filter makes no more threads than the
# processors the process may run on, so k costs at most 1.3 times 1.
# Before the waits blocked (workers spun 20,000 pauses first), the ratios
# were 8.1 and 8.2 here; 2027-01-04, 1.01 and 1.07 (threads = 6 on two
# processors), with the streams' normals by boost's ziggurat, which made
# threads = 1 at n = 1e6 1.6 s against R's generator's 3.6.  Linux only
# (taskset).
shared <- data.frame(cpus = c("0", "0,1"), n = c(2e4, 1e4), k = c(4L, 6L))
pinned <- function(cpus, n, k) {
  code <- sprintf(paste(
    "library(tavrin); options(tavrin.cache = %s)",
    "nile <- cpp_model(system.file('examples', 'nile_model.cpp', package = 'tavrin'))",
    "model <- nile(c(log_q = log(1469), log_r = log(15099))); y <- as.numeric(datasets::Nile)",
    "f <- max(1, round(2e5 / %g)); times <- matrix(NA, 7, 2)",
    "for (r in 0:7) for (c in if (r %%%% 2) 1:2 else 2:1) { set.seed(r)",
    "  took <- system.time(for (i in seq_len(f)) particle_filter(y, model, n = %g, threads = c(1L, %dL)[c],",
    "                                                         progress = FALSE))[['elapsed']]",
    "  if (r > 0) times[r, c] <- took }",
    "cat(1e3 * apply(times, 2, stats::median) / f)", sep = "\n"),
    deparse(getOption("tavrin.cache")), n, n, k)
  script <- tempfile(fileext = ".R")
  writeLines(code, script)
  out <- system2("taskset", c("-c", cpus, file.path(R.home("bin"), "Rscript"), script), stdout = TRUE)
  as.numeric(strsplit(utils::tail(out, 1), " ")[[1]])
}
if (nzchar(Sys.which("taskset"))) {
  rows <- lapply(seq_len(nrow(shared)), function(i) {
    ms <- pinned(shared$cpus[i], shared$n[i], shared$k[i])
    data.frame(processors = shared$cpus[i], n = format(shared$n[i], scientific = TRUE), k = shared$k[i],
               "ms threads = 1" = ms[1], "ms threads = k" = ms[2], "k / 1" = ms[2] / ms[1],
               met = if (ms[2] / ms[1] <= 1.3) "yes" else "no", check.names = FALSE)
  })
  cat("\nMore threads than processors (taskset): threads = k against threads = 1, medians of 7; target k / 1 <= 1.3\n\n")
  print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
}
