# particle_filter() against the particle_filter() of an earlier version of
# the package, in one R process: the R code of that version (git show
# <base>:R/*.R) is sourced into an environment above the installed
# namespace, so that both call the same native library and differ only in
# their R code.  The Nile under its local-level model, n = 1e2 to 1e6; each
# repetition runs both from the same seed, in an order that alternates, and
# the table gives the medians, as microseconds per step and as the ratio of
# this version to the base.  Targets: at most 1.10 at n = 1e2, where each
# extra R call shows, and at most 1.05 from 1e3 on.  The two must give the
# same filter.  Measured against f9ede69, the filter's loop before it was
# written once for every algorithm (R/engine.R), on one pinned core:
# 0.963, 0.986, 0.997, 0.994 and 0.988 at n = 1e2 to 1e6, and pmmh() 0.969.
# Then pmmh() against the base's in the same way, and
# resample() at N = 10 and 100 against an earlier version installed beside
# this one (see below).
#
#   make bench                  (base: TAVRIN_BENCH_BASE, default f9ede69;
#                                resample(): TAVRIN_BENCH_RESAMPLE_BASE, default 08f8870)
#   R_LIBS=<library with tavrin> TAVRIN_BENCH_BASE=<git revision> Rscript bench/versions.R

library(tavrin)

base <- Sys.getenv("TAVRIN_BENCH_BASE", "f9ede69")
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

# resample() against the resample() of an earlier version, both installed,
# side by side: the base revision (TAVRIN_BENCH_RESAMPLE_BASE, default
# 08f8870) is installed once into a library of its own under
# TAVRIN_BENCH_DIR (default out/bench), and two R workers, one on each
# library, pinned to one core (TAVRIN_BENCH_CORE, default 0; "" pins none),
# time the same loops in turn, so that both the R code and the native library
# of each version are measured.  Each round times, in each worker, every
# method and sample.int(N, N, TRUE, w) as a loop of calls, in an order
# shuffled from round to round, the workers alternating which goes first;
# the tables give the medians over the rounds of the microseconds per call,
# of the ratio of this version to the base and of each version's ratio to
# sample.int timed in the same round.  The weights add up to 1 (as a
# filter's do) or do not (rexp() weights, which resample() normalises).
# Targets: this version at most 1.05 of the base at N = 10 and 100, and at
# most 1.6 of sample.int at N = 10 and 1.0 at N = 100 for weights that add
# up to 1.  The two must draw the same ids.
resample_base <- Sys.getenv("TAVRIN_BENCH_RESAMPLE_BASE", "08f8870")
base_sha <- system2("git", c("rev-parse", "--short=12", resample_base), stdout = TRUE)
base_lib <- file.path(normalizePath(Sys.getenv("TAVRIN_BENCH_DIR", "out/bench"), mustWork = FALSE),
                      paste0("Rlib-", base_sha))
if (!file.exists(file.path(base_lib, "tavrin", "DESCRIPTION"))) {
  src <- tempfile("tavrin-base-")
  dir.create(src)
  dir.create(base_lib, recursive = TRUE, showWarnings = FALSE)
  if (system(sprintf("git archive %s | tar -x -C %s", shQuote(base_sha), shQuote(src))) != 0L)
    stop("bench/versions.R: cannot take the sources of ", resample_base)
  log_file <- file.path(base_lib, "install.log")
  if (system2(file.path(R.home("bin"), "R"), c("CMD", "INSTALL", "--no-multiarch", "--no-test-load",
                                                paste0("--library=", shQuote(base_lib)), shQuote(src)),
              stdout = log_file, stderr = log_file) != 0L)
    stop("bench/versions.R: the install of ", resample_base, " failed; see ", log_file)
  unlink(src, recursive = TRUE)
}
this_lib <- dirname(find.package("tavrin"))
core <- Sys.getenv("TAVRIN_BENCH_CORE", "0")

workers <- parallel::makePSOCKcluster(2)
loaded <- parallel::clusterApply(workers, list(this_lib, base_lib), function(lib, core) {
  .libPaths(c(lib, .libPaths()))
  library(tavrin)
  if (nzchar(core) && nzchar(Sys.which("taskset")))
    system2("taskset", c("-pc", core, Sys.getpid()), stdout = FALSE)
  # One round: every contender's loop of `calls` calls once, in the order
  # given, as seconds per call; and the ids each method draws from seed 1.
  assign("round_of", function(N, normalised, calls, order) {
    set.seed(20)
    w <- rexp(N)
    if (normalised) w <- w / sum(w)
    exprs <- c(lapply(setNames(resample_methods, resample_methods), function(m) bquote(resample(w, N, .(m)))),
               list(sample.int = quote(sample.int(N, N, TRUE, w))))
    env <- list2env(list(w = w, N = N))
    loops <- lapply(exprs, function(e) {
      f <- eval(bquote(function() for (i in seq_len(.(calls))) .(e)))
      environment(f) <- env
      compiler::cmpfun(f)
    })
    times <- setNames(numeric(length(loops)), names(loops))
    for (k in order) {
      t0 <- bench::hires_time()
      loops[[k]]()
      times[[k]] <- as.numeric(bench::hires_time() - t0) / calls
    }
    ids <- lapply(resample_methods, function(m) { set.seed(1); resample(w, N, m) })
    list(times = times, ids = ids)
  }, globalenv())
  c(lib = dirname(find.package("tavrin")), version = format(packageVersion("tavrin")))
}, core = core)
stopifnot(loaded[[1]][["lib"]] == normalizePath(this_lib), loaded[[2]][["lib"]] == normalizePath(base_lib))

quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
rounds <- if (quick) 7L else 31L
calls <- 2000L
contenders <- c(resample_methods, "sample.int")
rows <- list()
for (N in c(10, 100)) for (normalised in c(TRUE, FALSE)) {
  times <- array(NA_real_, c(rounds, length(contenders), 2), list(NULL, contenders, c("this", "base")))
  drawn <- list()
  for (warm in 1:2) parallel::clusterCall(workers, function(...) round_of(...), N, normalised, calls, seq_along(contenders))
  for (r in seq_len(rounds)) {
    order <- sample(seq_along(contenders))
    for (v in if (r %% 2) 1:2 else 2:1) {
      res <- parallel::clusterCall(workers[v], function(...) round_of(...), N, normalised, calls, order)[[1]]
      times[r, , v] <- res$times
      drawn[[v]] <- res$ids
    }
  }
  stopifnot(identical(drawn[[1]], drawn[[2]]))
  for (m in contenders) {
    ratio <- median(times[, m, "this"] / times[, m, "base"])
    vs_now <- median(times[, m, "this"] / times[, "sample.int", "this"])
    vs_then <- median(times[, m, "base"] / times[, "sample.int", "base"])
    budget <- if (!normalised || m == "sample.int") NA else if (N == 10) 1.6 else 1.0
    rows[[length(rows) + 1L]] <- data.frame(
      N = N, weights = if (normalised) "sum 1" else "rexp", call = m,
      "us this" = sprintf("%.2f", median(times[, m, "this"]) * 1e6),
      "us base" = sprintf("%.2f", median(times[, m, "base"]) * 1e6),
      "this/base" = sprintf("%.3f", ratio), "target" = if (m == "sample.int") "-" else "<= 1.05",
      "x sample.int this" = sprintf("%.2f", vs_now), "x sample.int base" = sprintf("%.2f", vs_then),
      "budget" = if (is.na(budget)) "-" else sprintf("<= %.1f", budget),
      "met" = if (m == "sample.int") "-" else if (ratio <= 1.05 && (is.na(budget) || vs_now <= budget)) "yes" else "NO",
      check.names = FALSE)
  }
}
cat(sprintf("\nresample() against the version at %s (%s), installed side by side, workers %s; %d rounds of %d calls\n",
            resample_base, base_sha, if (nzchar(core)) paste("on core", core) else "unpinned", rounds, calls))
table <- do.call(rbind, rows)
parallel::stopCluster(workers)
print(table, row.names = FALSE, right = TRUE)
cat(sprintf("\nresample() against the base: targets met: %d of %d\n", sum(table$met == "yes"), sum(table$met != "-")))
