# The Nile model compiled in this package (src/nile_model.cpp, LinkingTo:
# tavrin) through tavrin::cpp_model_family(): under one seed, the filter of
# tavrin's own example compiled by cpp_model() and that of the R twin, by
# tavrin's particle_filter(), paths() and pmmh(), and on workers of a
# future plan, which load this package for it.

nile <- nile_model()
theta <- c(log_q = log(1469), log_r = log(15099))
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))
example <- tavrin::cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))

twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  tavrin::state_space_model(init = function(n) rnorm(n, 1120, 100),
                            transition = function(x, t) x + rnorm(length(x), 0, sd_q),
                            log_density = function(y_t, x, t)
                              if (is.na(y_t)) rep(0, length(x)) else dnorm(y_t, x, sd_r, log = TRUE),
                            log_transition = function(x_next, x, t) dnorm(x_next, x, sd_q, log = TRUE))
}

# A filter under seed 1 with its history, and the generator's state after it.
seeded <- function(model, ...) {
  set.seed(1)
  pf <- suppressWarnings(tavrin::particle_filter(..., model = model, history = TRUE, progress = FALSE),
                         classes = "tavrin_degenerate")
  list(pf = unclass(pf)[names(pf) != "model"], seed = .Random.seed)
}

test_that("the package's model gives the filter of cpp_model()'s example and of the R twin", {
  y <- as.numeric(datasets::Nile)
  y[c(5, 60:61)] <- NA
  for (case in list(list("systematic", 0.5, 200), list("multinomial", 1, 60), list("residual-stratified", 0.7, 1200))) {
    info <- paste(case, collapse = " ")
    run <- function(model) seeded(model, y = y, n = case[[3]], method = case[[1]], threshold = case[[2]])
    pkg <- run(nile(theta))
    cpp <- run(example(theta))
    r <- run(twin(theta))
    expect_identical(pkg, cpp, info = info)  # the same class, compiled twice: to the bit
    expect_identical(pkg$seed, r$seed, info = info)
    expect_identical(pkg$pf$resampled, r$pf$resampled, info = info)
    expect_identical(pkg$pf$history$ancestors, r$pf$history$ancestors, info = info)
    expect_true(any(pkg$pf$resampled, na.rm = TRUE), info = info)
    expect_equal(pkg$pf, r$pf, tolerance = 1e-12, info = info)
  }
})

test_that("backward paths and pmmh() chains of the package's model are those of the R twin", {
  paths_of <- function(model) {
    set.seed(1)
    pf <- tavrin::particle_filter(datasets::Nile, model = model, n = 100, history = TRUE, progress = FALSE)
    set.seed(3)
    tavrin::paths(pf, k = 3, method = "backward")
  }
  a <- paths_of(nile(theta))
  b <- paths_of(twin(theta))
  expect_equal(a, b, tolerance = 1e-12)

  prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
  chain <- function(family) {
    set.seed(2)
    tavrin::pmmh(datasets::Nile, family, prior, c(log_q = 7, log_r = 9.6), n = 50, iterations = 30,
                 progress = FALSE)
  }
  pa <- chain(nile)
  pb <- chain(twin)
  expect_equal(pa$chains, pb$chains, tolerance = 1e-12)
  expect_gt(nrow(unique(pa$chains[[1]][, c("log_q", "log_r")])), 1)
})

test_that("runs on workers of a future plan load the package's model and give the runs of the session", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  runs <- function() {
    set.seed(5)
    lapply(tavrin::particle_filter(datasets::Nile, nile(theta), n = 100, runs = 2, progress = FALSE),
           function(pf) pf[c("loglik", "ess", "particles")])
  }
  future::plan("sequential")
  here <- runs()
  future::plan("multisession", workers = 2)
  expect_identical(runs(), here)
})

test_that("pmmh() of the package's family and of cpp_model()'s on workers in other processes gives the chains of the session", {
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
  start <- rbind(c(log_q = 7, log_r = 9.6), c(log_q = 8, log_r = 9))
  chains <- function(family) {
    set.seed(2)
    tavrin::pmmh(datasets::Nile, family, prior, start, n = 40, iterations = 6, progress = FALSE)$chains
  }
  future::plan("sequential")
  here <- lapply(list(nile, example), chains)
  future::plan("cluster", workers = 2, rscript_libs = .libPaths())
  expect_warning(there <- lapply(list(nile, example), chains), NA)  # no worker lost, no chain run again here
  expect_identical(there, here)
})

test_that("mif() of the package's family runs its iterations in the package's code, as cpp_model()'s example", {
  fit <- function(family, parts = NULL) {
    set.seed(6)
    tavrin::mif(as.numeric(datasets::Nile)[1:30], family, rbind(theta, theta + 0.4), c(log_q = 0.1, log_r = 0.05),
                n = 40, iterations = 2, progress = FALSE)
  }
  here <- fit(nile)
  expect_identical(here$chains, fit(example)$chains)
  expect_equal(here$chains, fit(twin)$chains, tolerance = 1e-10)
  expect_error(tavrin::mif(as.numeric(datasets::Nile), nile, theta, c(log_q = 0.1), n = 40, threads = 2),
               "the init and transition of tavrinpf::nile_model take none", fixed = TRUE)
})

test_that("pgibbs() of the package's family runs its conditional filter in the package's code, giving the twin's chains", {
  update <- function(theta, x, y) c(log_q = log(1 / rgamma(1, 2 + (length(x) - 1) / 2, 1000 + sum(diff(x)^2) / 2)),
                                    log_r = log(1 / rgamma(1, 2 + length(y) / 2, 1000 + sum((y - x)^2) / 2)))
  loops <- new.env()
  loops$n <- 0L
  fit <- function(family) {
    set.seed(7)
    f <- tavrin::pgibbs(as.numeric(datasets::Nile)[1:30], family, update, theta, n = 10, iterations = 6,
                        progress = FALSE)
    list(chains = f$chains, paths = tavrin::paths(f))
  }
  suppressMessages(trace("smc", function() loops$n <- loops$n + 1L, where = asNamespace("tavrin"), print = FALSE))
  here <- fit(nile)
  suppressMessages(untrace("smc", where = asNamespace("tavrin")))
  expect_identical(loops$n, 0L)  # not the R loop through the parts
  expect_identical(here, fit(example))
  expect_equal(here, fit(twin), tolerance = 1e-10)
})

test_that("cpp_model_family() names what its parts lack, and the family what theta lacks", {
  parts <- list(run = nile_run, init = nile_init, transition = nile_transition, log_density = nile_log_density,
                check = nile_check)
  bad <- list(list(parts[-2], "'parts' has no init"),
              list(replace(parts, "run", list("nile_run")), "'parts\\$run' must be a function"),
              list(unname(parts), "'parts' must be a named list"),
              list(list(), "'parts' is an empty list; give a list of the functions run, init"),
              list(parts, "'name' must be a string", name = NA_character_),
              list(parts, "'name' is empty; give the model's name in errors", name = ""))
  for (case in bad)
    expect_error(tavrin::cpp_model_family(case[[1]], if (is.null(case$name)) "m" else case$name),
                 paste0("^cpp_model_family\\(\\): ", case[[2]]), info = case[[2]])
  expect_error(nile(c(log_q = 7)), "^tavrinpf::nile_model: theta has no 'log_r' \\(the parameters given: log_q\\)")
  # Without log_transition, the model has none, and backward paths are refused.
  plain <- tavrin::cpp_model_family(parts, "m")(theta)
  expect_null(plain$log_transition)
  expect_identical(nile(theta)$log_transition(800, c(790, 900), 2),
                   dnorm(800, c(790, 900), exp(theta[["log_q"]] / 2), log = TRUE))
  # The class of the model and its family; what the class has, by name, and
  # from a build of an older header, unnamed in its order.
  expect_s3_class(nile, "tavrin_cpp_family")
  expect_s3_class(nile(theta), c("tavrin_cpp_model", "tavrin_model"), exact = TRUE)
  expect_named(nile_check(theta), c("dim", "log_transition", "observe", "proposal", "init_draws",
                                    "transition_draws", "proposal_draws", "covariates"))
  old <- function(theta) unname(nile_check(theta)[c("dim", "log_transition", "init_draws", "transition_draws")])
  older <- tavrin::cpp_model_family(replace(parts, "check", list(old)), "m")
  expect_identical(attr(older(theta), "tavrin_cpp")[c("dim", "draws")],
                   list(dim = 1L, draws = c(init = FALSE, transition = FALSE)))
  expect_identical(seeded(older(theta), datasets::Nile, n = 50), seeded(nile(theta), datasets::Nile, n = 50))
})

options(old_cache)
