# Families of C++ models on workers in other processes: pmmh(), mif() and
# choose_n() give there what they give in the session, and a worker does not
# run a build older than the model's file.

skip_if_not_installed("Rcpp")
skip_if_not_installed("future")
skip_without_compiler()
skip_if(light, "starts R workers")
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))  # that of test-cpp-model.R
nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))

# The value of f() on plan(sequential) and on a cluster of other processes
# (which find this session's libraries, whatever its working directory), with
# the warnings of each.
on_plans <- function(f) {
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  lapply(list(sequential = future::sequential, cluster = future::cluster), function(strategy) {
    if (identical(strategy, future::cluster)) future::plan(strategy, workers = 2, rscript_libs = .libPaths())
    else future::plan(strategy)
    warnings <- list()
    value <- withCallingHandlers(f(), warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = warnings)
  })
}

test_that("pmmh(), mif() and choose_n() of a C++ family give on workers the chains of the session", {
  prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
  start <- rbind(c(log_q = 7, log_r = 9.6), c(log_q = 8, log_r = 9))
  out <- on_plans(function() {
    set.seed(2)
    chains <- pmmh(datasets::Nile, nile_cpp, prior, start, n = 40, iterations = 8, progress = FALSE)$chains
    set.seed(3)
    swarm <- mif(as.numeric(datasets::Nile)[1:30], nile_cpp, start, c(log_q = 0.1, log_r = 0.05), n = 40,
                 iterations = 2, progress = FALSE)$chains
    set.seed(4)
    n <- choose_n(datasets::Nile, nile_cpp, start[1, ], n = 20, runs = 10, tries = 1)
    list(chains, swarm, n)
  })
  expect_identical(out$cluster$value, out$sequential$value)
  expect_length(out$cluster$warnings, 0L)  # none lost, none run again in the session
  expect_gt(nrow(unique(out$cluster$value[[1]][[1]][, c("log_q", "log_r")])), 1)
})

test_that("a worker refuses the build of a model whose file has changed since cpp_model()", {
  file <- file.path(tempfile("stale-"), "nile.cpp")
  dir.create(dirname(file))
  file.copy(system.file("examples", "nile_model.cpp", package = "tavrin"), file)
  family <- cpp_model(file)
  model <- family(c(log_q = 7, log_r = 9.6))
  writeLines(sub("rng.normal(1120, 100)", "rng.normal(1000, 100)", readLines(file), fixed = TRUE), file)
  old <- future::plan(future::cluster, workers = 1, rscript_libs = .libPaths())
  on.exit(future::plan(old), add = TRUE)
  expect_error(particle_filter(datasets::Nile, model, n = 20, runs = 2, progress = FALSE),
               "nile.cpp has changed since cpp_model() compiled it; call cpp_model() again (run 1)", fixed = TRUE)
})

options(old_cache)
