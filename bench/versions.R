# particle_filter() against the particle_filter() of an earlier version of
# the package, in one R process: the R code of that version (git show
# <base>:R/*.R) is sourced into an environment above the installed
# namespace, so that both call the same native library and differ only in
# their R code.  The Nile under its local-level model, n = 1e2 to 1e6; each
# repetition runs both from the same seed, in an order that alternates, and
# the table gives the medians, as microseconds per step and as the ratio of
# this version to the base.  Targets: at most 1.10 at n = 1e2, where each
# extra R call shows, and at most 1.05 from 1e3 on.  The two must give the
# same filter.
#
#   make bench                  (base: TAVRIN_BENCH_BASE, default 1ee4f64fe206)
#   R_LIBS=<library with tavrin> TAVRIN_BENCH_BASE=<git revision> Rscript bench/versions.R

library(tavrin)

base <- Sys.getenv("TAVRIN_BENCH_BASE", "1ee4f64fe206")
files <- system2("git", c("ls-tree", "--name-only", base, "R/"), stdout = TRUE)
if (!length(files)) stop("bench/versions.R: no R code at git revision '", base, "'")
old <- new.env(parent = asNamespace("tavrin"))
for (f in files) {
  code <- system2("git", c("show", paste0(base, ":", f)), stdout = TRUE)
  eval(parse(text = code, keep.source = FALSE), envir = old)
}

sizes <- c(1e2, 1e3, 1e4, 1e5, 1e6)
repetitions <- c(301, 61, 21, 9, 5)
if (nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))) {
  sizes <- sizes[1:2]
  repetitions <- repetitions[1:2]
}
targets <- c(1.10, 1.05, 1.05, 1.05, 1.05)

y <- as.numeric(datasets::Nile)
fit <- stats::StructTS(datasets::Nile, "level")
q <- fit$coef[["level"]]
r <- fit$coef[["epsilon"]]
a0 <- fit$model0$a
P1 <- stats::var(y)
init <- function(n) rnorm(n, a0, sqrt(P1))
transition <- function(x, t) x + rnorm(length(x), 0, sqrt(q))
log_density <- function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE)

contenders <- list(
  "this version" = function(n) particle_filter(y, init, transition, log_density, n = n, progress = FALSE),
  "base" = function(n) old$particle_filter(y, init, transition, log_density, n = n, progress = FALSE))

time_both <- function(n, reps) {
  times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names(contenders)))
  out <- list()
  for (i in seq_len(reps)) {
    for (k in if (i %% 2) 1:2 else 2:1) {
      set.seed(i)
      t0 <- bench::hires_time()
      out[[k]] <- contenders[[k]](n)
      times[i, k] <- as.numeric(bench::hires_time() - t0)
    }
  }
  list(median = apply(times, 2, median), out = out)
}

cat(sprintf("\nparticle_filter() against the version at %s (%s), in one process: Nile, %d steps; %s\n", base,
            system2("git", c("rev-parse", "--short", base), stdout = TRUE), length(y), R.version.string))
invisible(time_both(100, 11))  # warm up
rows <- list()
for (s in seq_along(sizes)) {
  n <- sizes[s]
  res <- time_both(n, repetitions[s])
  now <- res$out[[1]]
  then <- res$out[[2]]
  stopifnot(identical(now$loglik_steps, then$loglik_steps), identical(now$ess, then$ess),
            identical(now$mean, then$mean), identical(now$sd, then$sd), identical(now$particles, then$particles))
  ratio <- res$median[[1]] / res$median[[2]]
  rows[[s]] <- data.frame(n = format(n, scientific = TRUE), reps = repetitions[s],
                          "us/step this version" = sprintf("%.1f", res$median[[1]] / length(y) * 1e6),
                          "us/step base" = sprintf("%.1f", res$median[[2]] / length(y) * 1e6),
                          "ratio" = sprintf("%.3f", ratio), "target" = sprintf("<= %.2f", targets[s]),
                          "met" = if (ratio <= targets[s]) "yes" else "NO", check.names = FALSE)
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = TRUE)
cat(sprintf("\nparticle_filter() against the base: targets met: %d of %d\n", sum(table$met == "yes"), nrow(table)))

# pmmh() against the base's, in the same way: the Nile's two log-variances,
# 200 iterations of one chain of filters of 100 particles, per iteration.
family <- function(theta) list(init = init,
  transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
  log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE))
log_prior <- function(theta) sum(dnorm(theta, c(7, 10), 3, log = TRUE))
start <- c(log_q = log(q), log_r = log(r))
chain_of <- list(
  "this version" = function() pmmh(y, family, log_prior, start, n = 100, iterations = 200, progress = FALSE),
  "base" = function() old$pmmh.default(y, family, log_prior, start, n = 100, iterations = 200, progress = FALSE))
reps <- 7
times <- matrix(NA_real_, reps, 2, dimnames = list(NULL, names(chain_of)))
for (i in seq_len(reps)) for (k in if (i %% 2) 1:2 else 2:1) {
  set.seed(i)
  t0 <- bench::hires_time()
  fits <- chain_of[[k]]()
  times[i, k] <- as.numeric(bench::hires_time() - t0)
}
per <- apply(times, 2, median) / 200 * 1e3
cat(sprintf("\npmmh() against the base: %.2f ms an iteration against %.2f, ratio %.3f (target <= 1.10)\n",
            per[[1]], per[[2]], per[[1]] / per[[2]]))
