# An IF2 iteration of mif() of the C++ Nile family (cpp_model() of
# inst/examples/nile_model.cpp), whose iteration runs whole in C++, against
#   - the same iteration of the R family (the twin, written for a value per
#     particle), on R's generator, n = 1e3 and 1e4.  Target: the C++
#     family at least 1.15 times faster;
#   - one filter of the C++ model at the start, resampling at every time
#     (threshold 1) as IF2 does, the same n.  Target: the iteration at most
#     1.4 times the filter;
#   - mif(threads = 1) of the C++ family against the R family, n = 1e4.
#     Target: at least 2.5 times faster.
# The Nile's 100 observations, two parameters that move (log_r bounded
# below); each chain on its own L'Ecuyer-CMRG stream, so the filters run on
# that generator too.  Times on the clock of K iterations (K filters),
# after a round that warms up R's heap and the caches; the repetitions
# alternate the order of the contenders, and the table gives the medians
# in milliseconds per iteration (per filter).
#
# Measured (2 shared cores, 2027-01-04, ms per iteration at n = 1e3 / 1e4):
# C++ family 8.8 / 77.7, R family 16.8 / 97.2, C++ filter 6.3 / 58.2,
# C++ family with threads = 1 5.7 / 49.8; so the R family 1.91 / 1.25
# times slower (met), the iteration 1.41 / 1.34 times the filter (1.39 to
# 1.41 at 1e3 over three runs: at the target), threads = 1 1.95 times
# faster than the R family (not met: 2.5).  Before the iteration ran in
# C++ (the R loop over a model rebuilt per particle) the C++ family was
# 4.5 to 5.5 times slower than the R family.  Where an iteration on the
# streams goes (perf, n = 1e4): boost's ziggurat for the walk and the
# moves 17 %, exp() 20 % (the constructor's two a particle, the bound, the
# weights), the loop 15 %, Parameters 8 %, dnorm() and its log 8 %: the
# model's own arithmetic, rebuilt a particle at a time as IF2 needs, is
# what the R family spends too, vectorised, which bounds the gain.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/mif_cpp.R)

library(tavrin)

options(tavrin.cache = Sys.getenv("TAVRIN_BENCH_CACHE", file.path(tempdir(), "tavrin-cpp-cache")))
nile <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  state_space_model(init = function(n) rnorm(n, 1120, 100),
                    transition = function(x, t) x + rnorm(length(x), 0, sd_q),
                    log_density = function(y_t, x, t) dnorm(y_t, x, sd_r, log = TRUE))
}
y <- as.numeric(datasets::Nile)
start <- c(log_q = 7.3, log_r = 9.6)
rw_sd <- c(log_q = 0.02, log_r = 0.02)
quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
sizes <- c(1e3, 1e4)
iterations <- if (quick) c(5, 2) else c(20, 6)
repetitions <- if (quick) 3 else 7

fit <- function(family, n, k, threads = NULL)
  mif(y, family, start, rw_sd, n = n, iterations = k, lower = c(log_r = 0), threads = threads, progress = FALSE)
filters <- function(n, k) {
  old <- RNGkind("L'Ecuyer-CMRG")[1]
  on.exit(RNGkind(old))
  m <- nile(start)
  for (i in seq_len(k)) particle_filter(y, m, n = n, threshold = 1, progress = FALSE)
}
contenders <- list(cpp = function(n, k) fit(nile, n, k), r = function(n, k) fit(twin, n, k),
                   filter = filters, threads_1 = function(n, k) fit(nile, n, k, threads = 1))

ms <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  k <- iterations[j]
  times <- matrix(NA_real_, repetitions, length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in 0:repetitions) {
    order <- if (r %% 2) seq_along(contenders) else rev(seq_along(contenders))
    for (c in order) {
      set.seed(r)
      s <- system.time(suppressWarnings(contenders[[c]](n, k), classes = "tavrin_degenerate"))[["elapsed"]]
      if (r > 0) times[r, c] <- s
    }
  }
  1e3 * apply(times, 2, stats::median) / k
})

row <- function(what, n, ratio, target, below) {
  data.frame(comparison = what, n = format(n, scientific = TRUE), ratio = ratio,
             target = sprintf("%s %.2f", if (below) "<=" else ">=", target),
             met = if (if (below) ratio <= target else ratio >= target) "yes" else "no")
}
table <- do.call(rbind, c(
  lapply(seq_along(sizes), function(j) row("R family / C++ family (R's generator)", sizes[j],
                                           ms[[j]][["r"]] / ms[[j]][["cpp"]], 1.15, FALSE)),
  lapply(seq_along(sizes), function(j) row("C++ iteration / C++ filter (threshold 1)", sizes[j],
                                           ms[[j]][["cpp"]] / ms[[j]][["filter"]], 1.4, TRUE)),
  list(row("R family / C++ family (threads = 1)", sizes[2], ms[[2]][["r"]] / ms[[2]][["threads_1"]], 2.5, FALSE))))
cat(sprintf("mif() iterations of the C++ Nile family; medians of %d repetitions, ms per iteration:\n\n", repetitions))
print(format(data.frame(n = format(sizes, scientific = TRUE), do.call(rbind, ms)), digits = 3), row.names = FALSE)
cat("\n")
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nmif() of C++ targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))
