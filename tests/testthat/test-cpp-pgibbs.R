# pgibbs() of C++ families, whose conditional filter runs in the compiled
# code: the chains of their R twins under one seed (a scalar state and one of
# two components, with and without ancestor sampling), the same chains on
# any number of threads and on other processes, and errors that read as the
# R loop's.  Under TAVRIN_TEST_LIGHT only the Nile example is compiled.

skip_without_compiler()
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))  # that of test-cpp-model.R

nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
# The conjugate draw of the log-variances given the path (inverse-gamma
# priors), NA observations left out.
nile_update <- function(theta, x, y) {
  x1 <- if (is.matrix(x)) x[, 1] else x
  seen <- !is.na(y)
  theta[["log_q"]] <- log(1 / rgamma(1, 2 + (length(x1) - 1) / 2, 1000 + sum(diff(x1)^2) / 2))
  theta[["log_r"]] <- log(1 / rgamma(1, 2 + sum(seen) / 2, 1000 + sum((y - x1)[seen]^2) / 2))
  theta
}
nile_start <- c(log_q = 7, log_r = 9.5)

# The times smc(), the R loop, runs during f(), and what f() gives.
r_loops <- function(f) {
  count <- new.env()
  count$n <- 0L
  suppressMessages(trace("smc", function() count$n <- count$n + 1L, where = asNamespace("tavrin"), print = FALSE))
  on.exit(suppressMessages(untrace("smc", where = asNamespace("tavrin"))))
  value <- f()
  list(value = value, loops = count$n)
}

# A fit under seed 1, with the generator's state after it.
seeded_fit <- function(...) {
  set.seed(1)
  fit <- pgibbs(..., progress = FALSE)
  list(chains = fit$chains, paths = paths(fit), seed = .Random.seed)
}

test_that("a C++ family's chains and paths are those of its R twin, with and without ancestor sampling", {
  y <- as.numeric(datasets::Nile)[1:60]
  y[c(4, 30:31)] <- NA  # equal weights, which the sweep resamples all the same
  for (as in c(TRUE, FALSE)) {
    cpp <- r_loops(function() seeded_fit(y, nile_cpp, nile_update, nile_start, n = 15, iterations = 12,
                                         chains = 2, ancestor_sampling = as))
    twin <- r_loops(function() seeded_fit(y, nile_twin, nile_update, nile_start, n = 15, iterations = 12,
                                          chains = 2, ancestor_sampling = as))
    expect_identical(cpp$loops, 0L, info = as)  # the compiled filter, not the R loop through the parts
    expect_gt(twin$loops, 0L)
    expect_identical(cpp$value$seed, twin$value$seed, info = as)  # the same draws, as many
    expect_equal(cpp$value$chains, twin$value$chains, tolerance = 1e-10, info = as)
    expect_equal(cpp$value$paths, twin$value$paths, tolerance = 1e-10, info = as)
    expect_gt(nrow(unique(cpp$value$chains[[1]])), 5)
  }
})

# The twin of cpp/faulty_model.cpp: the local linear trend of
# inst/examples/trend_model.cpp with the density of its move, and faults
# that theta switches on: `part` names the part that fails at time `at` (0:
# none), by `how`: 1 a throw, 2 a NaN, 3 -Inf for every particle.
faulty_twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_s <- exp(theta[["log_s"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  fails <- function(p, t) theta[["part"]] == p && theta[["at"]] == t
  fill <- function(v) if (theta[["how"]] == 2) replace(v, length(v), NaN) else rep(-Inf, length(v))
  state_space_model(
    init = function(n) {
      if (fails(1, 1)) stop("no start")
      matrix(rnorm(2 * n, c(1120, 0), c(100, 10)), n, 2, byrow = TRUE)
    },
    transition = function(x, t) {
      if (fails(2, t)) stop("the walk broke")
      z <- matrix(rnorm(2 * nrow(x), 0, rbind(sd_q, sd_s)), nrow(x), 2, byrow = TRUE)
      cbind(x[, 1] + x[, 2] + z[, 1], x[, 2] + z[, 2])
    },
    log_density = function(y_t, x, t) {
      if (fails(3, t) && theta[["how"]] == 1) stop("no density")
      g <- dnorm(y_t, x[, 1], sd_r, log = TRUE)
      if (fails(3, t)) fill(g) else g
    },
    log_transition = function(x_next, x, t) {
      if (fails(4, t) && theta[["how"]] == 1) stop("no way back")
      out <- dnorm(x_next[1], x[, 1] + x[, 2], sd_q, log = TRUE) + dnorm(x_next[2], x[, 2], sd_s, log = TRUE)
      if (fails(4, t)) fill(out) else out
    })
}

test_that("a C++ family of two components gives the chains of its twin, and its failures read as the twin's", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  faulty <- cpp_model(test_path("cpp", "faulty_model.cpp"))
  y <- as.numeric(datasets::Nile)[1:25]
  start <- c(log_q = 7, log_s = 2, log_r = 9.5, part = 0, at = 0, how = 0)
  for (as in c(TRUE, FALSE)) {
    cpp <- r_loops(function() seeded_fit(y, faulty, nile_update, start, n = 12, iterations = 10, ancestor_sampling = as))
    twin <- seeded_fit(y, faulty_twin, nile_update, start, n = 12, iterations = 10, ancestor_sampling = as)
    expect_identical(cpp$loops, 0L)
    expect_identical(cpp$value$seed, twin$seed, info = as)
    expect_equal(cpp$value$chains, twin$chains, tolerance = 1e-10, info = as)
    expect_equal(dim(cpp$value$paths), c(25L, 2L, 5L))
    expect_equal(cpp$value$paths, twin$paths, tolerance = 1e-10, info = as)
  }
  # Each fault switched on in chain 2 by its first update, so that the
  # filter of iteration 2 meets it (init's by the start, in the first
  # filter); the part, the time, the iteration and the chain as the R loop
  # names them.
  cases <- list(list(part = 1, at = 1, how = 1, first = TRUE, says = "init\\(\\) failed at t = 1 in the first filter"),
                list(part = 2, at = 6, how = 1, says = "transition\\(\\) failed at t = 6 in iteration 2: the walk broke"),
                list(part = 3, at = 4, how = 1, says = "log_density\\(\\) failed at t = 4 .*no density"),
                list(part = 3, at = 5, how = 2, says = "log_density returned NaN at t = 5 \\(particle 6\\)"),
                list(part = 3, at = 7, how = 3, says = "conditional filter collapsed at t = 7"),
                list(part = 4, at = 3, how = 1, says = "log_transition\\(\\) failed at t = 3 .*no way back"),
                list(part = 4, at = 8, how = 2, says = "log_transition returned NaN at t = 8"),
                list(part = 4, at = 9, how = 3, says = "every ancestor of the reference has weight 0 at t = 8"))
  for (case in cases) {
    info <- paste(case$part, case$how)
    fault <- c(part = case$part, at = case$at, how = case$how)
    first <- isTRUE(case$first)
    starts <- rbind(c(start, armed = 0), c(if (first) replace(start, names(fault), fault) else start, armed = 1))
    update <- function(theta, x, y) {
      theta <- nile_update(theta, x, y)
      if (theta[["armed"]] == 1) replace(theta, names(fault), fault) else theta
    }
    failure <- function(family) {
      set.seed(2)
      tryCatch(pgibbs(y, family, update, starts, n = 6, iterations = 3, progress = FALSE),
               error = identity)
    }
    a <- failure(faulty)
    b <- failure(faulty_twin)
    expect_match(conditionMessage(a), case$says, info = info)
    expect_match(conditionMessage(a), "chain 2", fixed = TRUE, info = info)  # the chain that failed first
    expect_identical(conditionMessage(a), conditionMessage(b), info = info)
    expect_identical(class(a), class(b), info = info)
  }
})

test_that("the chains are the same on 1, 2 and 5 threads and on other processes", {
  y <- as.numeric(datasets::Nile)[1:40]
  fit <- function(threads, n = 600) {  # 3 blocks, the last short
    set.seed(5)
    f <- pgibbs(y, nile_cpp, nile_update, rbind(nile_start, nile_start + 0.3), n = n, iterations = 3,
                threads = threads, progress = FALSE)
    list(chains = f$chains, paths = paths(f))
  }
  one <- fit(1L)
  expect_gt(nrow(unique(one$chains[[1]])), 1)
  for (k in c(2L, 5L)) expect_identical(fit(k), one, info = k)
  expect_false(isTRUE(all.equal(one$chains, fit(NULL)$chains)))  # the moves on the streams, not on R's generator
  skip_if(light, "starts R workers")
  skip_if_not_installed("future")
  old <- future::plan(future::cluster, workers = 2, rscript_libs = .libPaths())
  on.exit(future::plan(old), add = TRUE)
  expect_identical(fit(2L), one)
})

test_that("threads are refused for a family of R, and ancestor sampling without the class's log_transition", {
  expect_error(pgibbs(datasets::Nile, nile_twin, nile_update, nile_start, n = 5, iterations = 2, threads = 2,
                      progress = FALSE),
               "pgibbs(): 'threads' runs a model of cpp_model() on parallel streams; this model is written in R",
               fixed = TRUE)
  expect_error(pgibbs(as.list(datasets::Nile), nile_cpp, nile_update, nile_start, n = 5, iterations = 2, threads = 2,
                      progress = FALSE), "'threads' needs the observations as a vector or a matrix", fixed = TRUE)
  expect_error(pgibbs(datasets::Nile, nile_cpp, nile_update, nile_start, n = 5, iterations = 2, threads = 2,
                      method = "systematic", progress = FALSE),
               "method \"systematic\" runs through the model's R functions", fixed = TRUE)
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  trend <- cpp_model(system.file("examples", "trend_model.cpp", package = "tavrin"))
  start <- c(log_q = 7, log_s = 2, log_r = 9.5)
  expect_error(pgibbs(datasets::Nile, trend, nile_update, start, n = 5, iterations = 2, threads = 2, progress = FALSE),
               "ancestor sampling needs the model's 'log_transition'", fixed = TRUE)
  fit <- pgibbs(datasets::Nile, trend, nile_update, start, n = 5, iterations = 2, ancestor_sampling = FALSE,
                threads = 2, progress = FALSE)
  expect_equal(dim(paths(fit)), c(100L, 2L, 1L))
})

options(old_cache)
