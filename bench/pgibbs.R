# Particle Gibbs on the Nile's local-level model, in two tables.
#
# 1. The cost of a pgibbs() sweep (conditional filter with ancestor
#    sampling, the new path traced back, a conjugate draw of q and r)
#    against one particle_filter() call of the same n at the same point,
#    both on the chain's generator (L'Ecuyer-CMRG); medians over
#    repetitions that alternate after one that warms up R's heap, as
#    milliseconds per sweep and per call.  Target: at most 1.3.  A third
#    column times the filter resampling as the sweep does (multinomially at
#    every time, with its history, no reference): the sweep adds to that
#    the reference's ancestor draw, a call of log_transition on every
#    particle at every time, and leaves out the ESS, means and the history's
#    binding.  The last column is the sweep with method = "systematic".
# 2. The effective sample size per second of q and r (posterior's bulk ESS
#    of the draws after warmup over the time of the whole run) of pgibbs()
#    at a few particles against pmmh() at the n choose_n() gives, on one
#    posterior: inverse-gamma priors on q and r, which pmmh() takes on its
#    log-variances with the Jacobian.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/pgibbs.R)

library(tavrin)

y <- as.numeric(datasets::Nile)
prior <- list(q = c(2, 1000), r = c(2, 1000))  # IG(shape, scale)
log_ig <- function(v, ab) ab[[1]] * log(ab[[2]]) - lgamma(ab[[1]]) - (ab[[1]] + 1) * log(v) - ab[[2]] / v

model <- function(theta) state_space_model(
  init = function(n) rnorm(n, 1120, 300),
  transition = function(x, t) x + rnorm(length(x), 0, sqrt(theta[["q"]])),
  log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(theta[["r"]]), log = TRUE),
  log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(theta[["q"]]), log = TRUE))
conjugate <- function(theta, x, y) c(
  q = 1 / rgamma(1, prior$q[[1]] + (length(x) - 1) / 2, prior$q[[2]] + sum(diff(x)^2) / 2),
  r = 1 / rgamma(1, prior$r[[1]] + length(y) / 2, prior$r[[2]] + sum((y - x)^2) / 2))
start <- c(q = 1300, r = 15000)

cpu <- function(f) {
  now <- function() sum(proc.time()[c("user.self", "sys.self")])
  t0 <- now()
  f()
  now() - t0
}

# 1. A sweep against a filter.
sizes <- c(10, 100, 1000)
sweeps <- c(400, 100, 20)
repetitions <- 7
target <- 1.3
old <- RNGkind("L'Ecuyer-CMRG")[1]
rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  k <- sweeps[j]
  m <- model(start)
  contenders <- list(
    sweep = function() pgibbs(y, model, conjugate, start, n = n, iterations = k, warmup = k, progress = FALSE),
    filter = function() for (i in seq_len(k + 1)) particle_filter(y, m, n = n, progress = FALSE),
    every = function() for (i in seq_len(k + 1))
      particle_filter(y, m, n = n, method = "multinomial", threshold = 1, history = TRUE, progress = FALSE),
    systematic = function() pgibbs(y, model, conjugate, start, n = n, iterations = k, warmup = k, method = "systematic",
                                   progress = FALSE))
  times <- matrix(NA_real_, repetitions, length(contenders), dimnames = list(NULL, names(contenders)))
  # The filter's warning of its degenerate weights at t = 1 is not what is timed.
  for (r in 0:repetitions) for (c in if (r %% 2) seq_along(contenders) else rev(seq_along(contenders))) {
    set.seed(r)
    if (r > 0) times[r, c] <- cpu(function() suppressWarnings(contenders[[c]]()))
    else suppressWarnings(contenders[[c]]())
  }
  per <- 1e3 * apply(times, 2, stats::median) / (k + 1)  # k sweeps and the first filter; k + 1 filters
  ratio <- per[["sweep"]] / per[["filter"]]
  data.frame(n = n, sweeps = k, "ms/sweep" = per[["sweep"]], "ms/filter" = per[["filter"]], ratio = ratio,
             target = sprintf("<= %.1f", target), met = if (ratio <= target) "yes" else "no",
             "ms/filter as swept" = per[["every"]], "ratio to it" = per[["sweep"]] / per[["every"]],
             "ms/sweep systematic" = per[["systematic"]], check.names = FALSE)
})
RNGkind(old)
table <- do.call(rbind, rows)
cat(sprintf("A pgibbs() sweep against a particle_filter() call of the same n; medians of %d repetitions.\n\n",
            repetitions))
print(format(table, digits = 3), row.names = FALSE)
cat(sprintf("\nsweep targets met: %d of %d\n\n", sum(table$met == "yes"), nrow(table)))

# 2. ESS per second, pgibbs() against pmmh().
iterations <- 2000
log_model <- function(theta) model(c(q = exp(theta[["log_q"]]), r = exp(theta[["log_r"]])))
log_prior <- function(theta)  # the IG priors of q and r, on log q and log r
  log_ig(exp(theta[["log_q"]]), prior$q) + log_ig(exp(theta[["log_r"]]), prior$r) + theta[["log_q"]] + theta[["log_r"]]
log_start <- log(start)
names(log_start) <- c("log_q", "log_r")
set.seed(1)
chosen <- suppressWarnings(choose_n(y, log_model, log_start, runs = 40))
per_second <- function(draws, seconds) c(vapply(c("q", "r"), function(p) posterior::ess_bulk(draws[, p]), 0), seconds = seconds)
runs <- list()
for (run in list(list(n = 5, method = "multinomial"), list(n = 20, method = "multinomial"),
                 list(n = 5, method = "systematic"))) {
  set.seed(2)
  seconds <- cpu(function() fit <<- pgibbs(y, model, conjugate, start, n = run$n, iterations = iterations,
                                           method = run$method, progress = FALSE))
  runs[[sprintf("pgibbs, n = %d, %s", run$n, run$method)]] <- per_second(as.matrix(fit), seconds)
}
set.seed(2)
seconds <- cpu(function() fit <<- suppressWarnings(pmmh(y, log_model, log_prior, log_start, n = chosen$n,
                                                          iterations = iterations, rw_sd = c(log_q = 0.3, log_r = 0.1),
                                                          progress = FALSE)))
draws <- exp(as.matrix(fit))
colnames(draws) <- c("q", "r")
runs[[sprintf("pmmh, n = %d (choose_n)", chosen$n)]] <- per_second(draws, seconds)
ess <- do.call(rbind, runs)
out <- data.frame(run = rownames(ess), "ESS q" = ess[, "q"], "ESS r" = ess[, "r"], seconds = ess[, "seconds"],
                  "ESS/s q" = ess[, "q"] / ess[, "seconds"], "ESS/s r" = ess[, "r"] / ess[, "seconds"],
                  check.names = FALSE)
cat(sprintf("ESS per second of q and r, %d iterations (the first half warmup), on the Nile.\n\n", iterations))
print(format(out, digits = 3), row.names = FALSE)

# 3. A sweep of a cpp_model() family, whose conditional filter runs in C++
#    (inst/examples/nile_model.cpp, the Nile's local level on log q and log
#    r, from a start of sd 100), against one particle_filter() call of the
#    C++ model at the same n and point, both on the chain's generator:
#    medians as in table 1, the same target, and the C++ filter as the sweep
#    runs it (multinomial resampling at every time, with its history).
nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
log_conjugate <- function(theta, x, y) c(
  log_q = log(1 / rgamma(1, prior$q[[1]] + (length(x) - 1) / 2, prior$q[[2]] + sum(diff(x)^2) / 2)),
  log_r = log(1 / rgamma(1, prior$r[[1]] + length(y) / 2, prior$r[[2]] + sum((y - x)^2) / 2)))
cpp_sweeps <- c(2000, 1000, 200)
old <- RNGkind("L'Ecuyer-CMRG")[1]
cpp_rows <- lapply(seq_along(sizes), function(j) {
  n <- sizes[j]
  k <- cpp_sweeps[j]
  m <- nile_cpp(log_start)
  contenders <- list(
    sweep = function() pgibbs(y, nile_cpp, log_conjugate, log_start, n = n, iterations = k, warmup = k, progress = FALSE),
    filter = function() for (i in seq_len(k + 1)) particle_filter(y, m, n = n, progress = FALSE),
    every = function() for (i in seq_len(k + 1))
      particle_filter(y, m, n = n, method = "multinomial", threshold = 1, history = TRUE, progress = FALSE))
  times <- matrix(NA_real_, repetitions, 3, dimnames = list(NULL, names(contenders)))
  for (r in 0:repetitions) for (c in if (r %% 2) 1:3 else 3:1) {
    set.seed(r)
    if (r > 0) times[r, c] <- cpu(function() suppressWarnings(contenders[[c]]()))
    else suppressWarnings(contenders[[c]]())
  }
  per <- 1e3 * apply(times, 2, stats::median) / (k + 1)
  ratio <- per[["sweep"]] / per[["filter"]]
  data.frame(n = n, sweeps = k, "ms/sweep" = per[["sweep"]], "ms/filter" = per[["filter"]], ratio = ratio,
             target = sprintf("<= %.1f", target), met = if (ratio <= target) "yes" else "no",
             "ms/filter as swept" = per[["every"]], "ratio to it" = per[["sweep"]] / per[["every"]], check.names = FALSE)
})
RNGkind(old)
cpp_table <- do.call(rbind, cpp_rows)
cat(sprintf("\nA pgibbs() sweep of a cpp_model() family against a C++ particle_filter() call of the same n; medians of %d repetitions.\n\n",
            repetitions))
print(format(cpp_table, digits = 3), row.names = FALSE)
cat(sprintf("\nC++ sweep targets met: %d of %d\n", sum(cpp_table$met == "yes"), nrow(cpp_table)))
