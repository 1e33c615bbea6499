# The filter of a model written in C++ (cpp_model() of
# inst/examples/nile_model.cpp, the Nile's local-level model), on R's
# generator, against
#   - the hand-written C++ bootstrap filter of the client package tavrinpf
#     (tests/client, pf_nile()), the same model and start (the client
#     moves its particles at the first time too), systematic resampling
#     when the ESS falls below n / 2, at n = 1e2 to 1e6 (1e2 and 1e3 under
#     TAVRIN_BENCH_QUICK=1), time per step; the model's filter also gives
#     the filtered mean and sd at each time and the final particles and
#     log-weights.  Target: at most 1.15 at every n;
#   - its R twin (the same parts as R functions, drawing the same numbers)
#     through particle_filter(), at the same n.  Target: at least 3 times
#     faster at n = 100; the other n are for information;
#   - a pmmh() iteration at n = 100 with the C++ family against one with
#     the R family (each chain on its own L'Ecuyer-CMRG stream, K
#     iterations).  Target: at least 3 times faster;
#   - the peak memory of a filter at n = 1e6 (1e4 under quick), each in an
#     R process of its own that loads tavrin and the compiled model alike
#     and then runs the filter of one of the two models: the maximum
#     resident set (VmHWM of /proc/self/status) at the end, and its rise
#     over the one before the filter.  Target: the C++ model's peak not
#     more than the R model's.
# Times are processor time (user + system) in this one process, which other
# processes on a shared machine disturb less than the clock; after a round
# that warms up R's heap and the caches, the repetitions alternate the
# order of the contenders, each from the seed of the repetition, and the
# tables give the medians.
#
# Measured (2 shared cores, 2027-01-01, two full runs, run 1 / run 2):
#   C++ model / client's filter, n = 1e2 / 1e3 / 1e4 / 1e5 / 1e6:
#     1.04 / 1.14 / 1.14 / 1.14 / 1.15 and 1.12 / 1.14 / 1.15 / 1.14 / 1.15
#     (run 1: 4.8 / 42 / 410 / 4090 / 42100 us a step against 4.6 / 37 /
#     360 / 3580 / 36590); at the target, and over it in the third digit
#     once in each run (1e6 in run 1, 1e4 in run 2);
#   R twin / C++ model: 3.63 / 3.89 at n = 100 (met); 1.45 to 1.50, 1.17 to
#     1.18, 1.16 to 1.17 and 1.28 to 1.29 at 1e3 to 1e6;
#   pmmh() at n = 100, 500 iterations: 0.69 ms an iteration with the C++
#     family, 1.76 to 1.77 with the R family, 2.56 / 2.55 times faster: not
#     met on R's generator; with threads = 1 (the parallel streams, a
#     third run): 0.31 ms, 5.7 times faster: met;
#   a third run, with the least log-weight found in the loop of the largest:
#     1.05 / 1.14 / 1.15 / 1.15 / 1.13 against the client, the R twin 3.57
#     times slower at n = 100;
#   peak memory at n = 1e6: 136 MB (65 over the process before the filter)
#     with the C++ model, 189 MB (116) with the R model, in both: met.
# Where the time goes (perf): at n = 1e5, 24 % of the C++ model's filter is
# its own loop in tavrin_model.h, and two thirds of that the three
# long-double sums of each time (sum(W) and the weighted mean and sd, added
# as R's sum() adds, 10 % of the filter) and the search for the least
# log-weight (std::min through a reference, which keeps the minimum in
# memory: 6 %); the client's filter has neither, which is its 12 to 15 %
# less.  At n = 100 in pmmh(), R's normal draws on the chain's
# L'Ecuyer-CMRG stream (qnorm5 and two unif_rand a draw) are 45 % of the
# time and the R side of the filter and of pmmh() (the model's making, the
# checks, the result) 5 %, so the C++ filter at n = 100 costs 6.7 us a
# step against the R twin's 17 and the ratio stays near 2.6 whatever the
# glue does.
#
#   make bench            (or: R_LIBS=<library with tavrin and tavrinpf> Rscript bench/cpp_model.R)
#   TAVRIN_BENCH_QUICK=1  a smoke run: n = 1e2 and 1e3, fewer repetitions

library(tavrin)

if (!requireNamespace("tavrinpf", quietly = TRUE)) {
  cat("bench/cpp_model.R: skipped, the client package tavrinpf is not installed (make install-client)\n")
  quit(save = "no")
}
if (!requireNamespace("Rcpp", quietly = TRUE)) {
  cat("bench/cpp_model.R: skipped, compiling a C++ model needs Rcpp\n")
  quit(save = "no")
}

quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
sizes <- if (quick) c(1e2, 1e3) else c(1e2, 1e3, 1e4, 1e5, 1e6)
repetitions <- if (quick) c(5, 3) else c(41, 15, 9, 7, 5)
filters_per_rep <- if (quick) c(20, 2) else c(50, 10, 2, 1, 1)  # filters per timing, so that one lasts long enough
pmmh_iterations <- if (quick) 50 else 500
pmmh_repetitions <- if (quick) 3 else 7
memory_n <- if (quick) 1e4 else 1e6
targets <- c(client = 1.15, twin = 3, pmmh = 3)

# The compiled model in a cache of the bench's own, so that the child
# processes of the memory measurement load it rather than compile it.
cache <- file.path(tempdir(), "tavrin-bench-cpp")
options(tavrin.cache = cache)
file <- system.file("examples", "nile_model.cpp", package = "tavrin")
nile_cpp <- cpp_model(file)

# The R twin of nile_model.cpp: the same draws in the same order.
nile_r <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  state_space_model(init = function(n) rnorm(n, 1120, 100),
                    transition = function(x, t) x + rnorm(length(x), 0, sd_q),
                    log_density = function(y_t, x, t)
                      if (is.na(y_t)) rep(0, length(x)) else dnorm(y_t, x, sd_r, log = TRUE),
                    log_transition = function(x_next, x, t) dnorm(x_next, x, sd_q, log = TRUE))
}

y <- as.numeric(datasets::Nile)
steps <- length(y)
# The variances of the client's defaults (StructTS(Nile, "level")).
q <- 1469.1
r <- 15098.5
theta <- c(log_q = log(q), log_r = log(r))
model_cpp <- nile_cpp(theta)
model_r <- nile_r(theta)

# The processor time of f().
elapsed <- function(f) {
  cpu <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- cpu()
  f()
  cpu() - t0
}

# The median seconds of each contender (a function of no argument) over
# `reps` repetitions after a round that is not counted, alternating.
alternate <- function(reps, contenders) {
  k <- length(contenders)
  times <- matrix(NA_real_, reps, k, dimnames = list(NULL, names(contenders)))
  for (r in 0:reps) {
    for (c in if (r %% 2) seq_len(k) else rev(seq_len(k))) {
      set.seed(r)
      t <- elapsed(contenders[[c]])
      if (r > 0) times[r, c] <- t
    }
  }
  apply(times, 2, stats::median)
}

verdict <- function(ok) ifelse(ok, "yes", "no")

# Filters: the C++ model, the client's filter, the R twin.
filter_rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  f <- filters_per_rep[j]
  med <- alternate(repetitions[j], list(
    model = function() for (i in seq_len(f)) particle_filter(y, model_cpp, n = n, progress = FALSE),
    client = function() for (i in seq_len(f)) tavrinpf::pf_nile(n, a0 = 1120, P0 = 100^2, q = q, r = r),
    twin = function() for (i in seq_len(f)) particle_filter(y, model_r, n = n, progress = FALSE)))
  per <- 1e6 * med / (f * steps)  # microseconds per step
  client <- per[["model"]] / per[["client"]]
  faster <- per[["twin"]] / per[["model"]]
  data.frame(n = format(n, scientific = TRUE), "C++ model us/step" = per[["model"]],
             "client us/step" = per[["client"]], "R twin us/step" = per[["twin"]],
             "model/client" = sprintf("%.3f", client), "target" = sprintf("<= %.2f", targets[["client"]]),
             "met" = verdict(client <= targets[["client"]]),
             "twin/model" = sprintf("%.2f", faster),
             "target " = if (n == 100) sprintf(">= %.0f", targets[["twin"]]) else "(info)",
             "met " = if (n == 100) verdict(faster >= targets[["twin"]]) else "",
             check.names = FALSE)
})
filter_table <- do.call(rbind, filter_rows)
cat(sprintf(paste0("A filter of the C++ Nile model against the client's C++ filter (tavrinpf::pf_nile) and\n",
                   "against its R twin, us per step; medians of %s repetitions of %s filters.\n\n"),
            paste(repetitions, collapse = "/"), paste(filters_per_rep, collapse = "/")))
print(format(filter_table, digits = 3), row.names = FALSE)

# pmmh() at n = 100.
log_prior <- function(theta) dnorm(theta[["log_q"]], 6.5, 0.5, log = TRUE) + dnorm(theta[["log_r"]], 9.9, 0.3, log = TRUE)
start <- c(log_q = 6.65, log_r = 9.75)
k <- pmmh_iterations
med <- alternate(pmmh_repetitions, list(
  cpp = function() pmmh(y, nile_cpp, log_prior, start, n = 100, iterations = k, progress = FALSE),
  streams = function() pmmh(y, nile_cpp, log_prior, start, n = 100, iterations = k, threads = 1, progress = FALSE),
  r = function() pmmh(y, nile_r, log_prior, start, n = 100, iterations = k, progress = FALSE)))
per <- 1e3 * med / k
faster <- per[["r"]] / per[c("cpp", "streams")]
pmmh_table <- data.frame(n = 100, K = k, "C++ draws on" = c("R's generator", "threads = 1"),
                         "C++ ms/iteration" = per[c("cpp", "streams")], "R ms/iteration" = per[["r"]],
                         "R/C++" = faster, target = sprintf(">= %.0f", targets[["pmmh"]]),
                         met = verdict(faster >= targets[["pmmh"]]), check.names = FALSE)
cat(sprintf("\npmmh() iterations with the C++ family against the R family; medians of %d repetitions.\n\n",
            pmmh_repetitions))
print(format(pmmh_table, digits = 3), row.names = FALSE)

# Peak memory, each filter in an R process of its own.  The child loads
# tavrin and the compiled model (from the cache above) whichever model it
# runs, so that the two differ in the filter alone.
child <- function(which) {
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "library(tavrin)",
    sprintf("options(tavrin.cache = %s)", deparse(cache)),
    sprintf("fam <- cpp_model(%s)", deparse(file)),
    sprintf("theta <- c(log_q = %.17g, log_r = %.17g)", theta[["log_q"]], theta[["log_r"]]),
    deparse(call("<-", quote(twin), nile_r)),
    sprintf("model <- if (%s) fam(theta) else twin(theta)", which == "cpp"),
    "y <- as.numeric(datasets::Nile)",
    "hwm <- function() as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep('^VmHWM', readLines('/proc/self/status'), value = TRUE))) / 1024",
    "invisible(gc())",
    "before <- hwm()",
    "set.seed(1)",
    sprintf("pf <- particle_filter(y, model, n = %.0f, progress = FALSE)", memory_n),
    "cat(before, hwm(), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(strsplit(trimws(utils::tail(out, 1L)), " ")[[1L]])
}
if (file.exists("/proc/self/status")) {
  mem <- list(cpp = child("cpp"), r = child("r"))
  mem_table <- data.frame(n = format(memory_n, scientific = TRUE),
                          "C++ peak MB" = mem$cpp[2], "C++ rise MB" = mem$cpp[2] - mem$cpp[1],
                          "R peak MB" = mem$r[2], "R rise MB" = mem$r[2] - mem$r[1],
                          "C++/R peak" = mem$cpp[2] / mem$r[2], target = "<= 1",
                          met = verdict(mem$cpp[2] <= mem$r[2]), check.names = FALSE)
  cat("\nPeak memory of a filter (VmHWM), an R process for each; rise: over the peak before the filter.\n\n")
  print(format(mem_table, digits = 3), row.names = FALSE)
} else {
  mem_table <- NULL
  cat("\nPeak memory: skipped, no /proc/self/status on this system\n")
}

met <- c(filter_table$met, filter_table[["met "]][filter_table$n == "1e+02"], pmmh_table$met, mem_table$met)
cat(sprintf("\nC++ model targets met: %d of %d\n", sum(met == "yes"), length(met)))
