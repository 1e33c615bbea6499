# The random streams of many runs, against those future.apply makes, and the
# run that an error names on a plan that splits the runs among workers.

held_model <- list(
  y = c(0.3, -0.2, 1.1, 0.8),
  init = function(n) rnorm(n),
  transition = function(x, t) 0.9 * x + rnorm(length(x), 0, 0.5),
  log_density = function(y_t, x, t) dnorm(y_t, x, 0.4, log = TRUE))
held_runs <- function(runs, ..., model = held_model)
  particle_filter(model$y, model$init, model$transition, model$log_density, n = 5, runs = runs, history = TRUE, ...)

# What init drew in each run: the first numbers of its stream.
first_draws <- function(filters) lapply(filters, function(f) f$history$particles[[1]])

test_that("runs draw the streams of future_lapply(future.seed = TRUE), under both generators, and each call new ones", {
  skip_if_not_installed("future.apply")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  old_kind <- RNGkind()
  on.exit(RNGkind(old_kind[1], old_kind[2], old_kind[3]), add = TRUE)
  streams_from <- function(state) {
    assign(".Random.seed", state, envir = globalenv())
    future.apply::future_lapply(1:4, function(i) rnorm(5), future.seed = TRUE)
  }
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    RNGkind(kind)
    set.seed(1)
    before <- globalenv()$.Random.seed
    a <- held_runs(4)
    between <- globalenv()$.Random.seed
    b <- held_runs(4)
    expect_identical(RNGkind()[1], kind)
    expect_identical(first_draws(a), streams_from(before), label = kind)
    # The second call starts from where the first left the session's
    # stream: other streams, and other filters.
    expect_false(identical(between, before), label = kind)
    expect_identical(first_draws(b), streams_from(between), label = kind)
    expect_length(intersect(unlist(first_draws(a)), unlist(first_draws(b))), 0)
    expect_length(intersect(vapply(a, `[[`, 1, "loglik"), vapply(b, `[[`, 1, "loglik")), 0)
  }
})

# Runs 1 and 2 go to one worker, 3 and 4 to the other: an error in run 3 is
# the first of its worker's runs, and must still be named run 3.  The state
# carries a mark of run 3, which the functions find at any time: the first
# number that init draws in run 3, known from a run without the error.
test_that("an error in run 3 of 4 names run 3, on a sequential and on a multisession plan", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(7)
  first <- held_runs(4)[[3]]$history$particles[[1]][1]
  init <- function(n) {
    x <- rnorm(n)
    cbind(x = x, run3 = as.numeric(x[1] == first))
  }
  move <- function(x, t) {
    if (t == 3 && x[1, "run3"] == 1) stop("boom")
    cbind(x = 0.9 * x[, "x"] + rnorm(nrow(x), 0, 0.5), run3 = x[, "run3"])
  }
  ld <- function(y_t, x, t) {
    g <- dnorm(y_t, x[, "x"], 0.4, log = TRUE)
    if (t == 2 && x[1, "run3"] == 1) g[2] <- NA
    g
  }
  cases <- list(
    list(model = list(y = held_model$y, init = init, transition = move,
                      log_density = function(y_t, x, t) dnorm(y_t, x[, "x"], 0.4, log = TRUE)),
         msg = "^transition\\(\\) failed at t = 3 \\(run 3\\): boom$"),
    list(model = list(y = held_model$y, init = init, transition = move, log_density = ld),
         msg = "^log_density returned NA at t = 2 \\(particle 2\\); expected numbers below \\+Inf \\(run 3\\)$"))
  expect_run3 <- function(plan) {
    for (case in cases) {
      warned <- character(0)
      set.seed(7)
      e <- tryCatch(withCallingHandlers(held_runs(4, model = case$model),
                                        warning = function(w) {
                                          warned <<- c(warned, conditionMessage(w))
                                          invokeRestart("muffleWarning")
                                        }),
                    error = function(e) e)
      expect_s3_class(e, "tavrin_run_error")
      expect_match(conditionMessage(e), case$msg, label = paste(plan, case$msg))
      expect_identical(warned, character(0), label = plan)
    }
  }
  expect_run3("sequential")
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  future::plan(future::multisession, workers = 2)
  expect_identical(tavrin:::run_chunks(4L, future::nbrOfWorkers()), list(1:2, 3:4))
  expect_run3("multisession")
})

# A tiny package installed into a library of its own, which the session
# attaches from there and the workers of a multisession plan never see.
tiny_package <- function() {
  lib <- tempfile("lib")
  src <- file.path(tempfile("src"), "tavrintiny")
  dir.create(lib)
  dir.create(file.path(src, "R"), recursive = TRUE)
  writeLines(c("Package: tavrintiny", "Version: 0.1", "Title: Tiny", "Description: One function.", "License: GPL-2",
               "Author: a", "Maintainer: a <a@example.org>"), file.path(src, "DESCRIPTION"))
  writeLines("export(tiny_shift)", file.path(src, "NAMESPACE"))
  writeLines("tiny_shift <- function(x) x + 0", file.path(src, "R", "shift.R"))
  utils::install.packages(src, lib = lib, repos = NULL, type = "source", quiet = TRUE)
  lib
}

test_that("a job that fails on its worker is that error, not a lost worker run again in the session", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  lib <- tiny_package()
  on.exit(unlink(lib, recursive = TRUE), add = TRUE)
  tiny <- "tavrintiny"  # by a name, as R CMD check looks for a package named in library() among its dependencies
  library(tiny, lib.loc = lib, character.only = TRUE)
  on.exit(detach("package:tavrintiny", unload = TRUE), add = TRUE)
  # tiny_shift() is found only on the search path, from the library only
  # the session knows.
  shifted <- held_model
  shifted$transition <- function(x, t) tiny_shift(0.9 * x + rnorm(length(x), 0, 0.5))
  environment(shifted$transition) <- globalenv()
  big <- rnorm(2e4)
  heavy <- held_model
  heavy$init <- function(n) rnorm(n, big[1] * 0)
  environment(heavy$init) <- globalenv()
  assign("big", big, envir = globalenv())
  on.exit(rm("big", envir = globalenv()), add = TRUE)
  shifted_model <- function(theta) list(init = function(n) rnorm(n), log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE),
                                        transition = function(x, t) tiny_shift(x + theta[["a"]]))
  environment(shifted_model) <- globalenv()
  chain <- function() pmmh(held_model$y, shifted_model, start = c(a = 0), log_prior = function(theta) 0,
                           n = 5, iterations = 4, chains = 2, rw_sd = 0.1, progress = FALSE)
  cases <- list(
    list(call = function() held_runs(4, model = shifted), plan = "multisession",
         msg = "^particle_filter\\(\\): the package 'tavrintiny' cannot be attached on the worker of runs 1, 2; install .*there is no package called",
         field = "package", value = "tavrintiny"),
    list(call = chain, plan = "multisession",
         msg = "^pmmh\\(\\): the package 'tavrintiny' cannot be attached on the worker of chain 1; install .*there is no package called",
         field = "package", value = "tavrintiny"),
    list(call = function() held_runs(4, model = heavy), plan = "sequential", size = 1000,
         msg = "^particle_filter\\(\\): the future plan cannot send runs 1, 2, 3, 4 to a worker with the values of 'big' .*future.globals.maxSize",
         field = "globals", value = "big"))
  future::plan(future::multisession, workers = 2)
  for (case in cases) {
    if (case$plan == "sequential") future::plan(future::sequential)
    old_size <- options(future.globals.maxSize = case$size)
    warned <- list()
    set.seed(1)
    e <- tryCatch(withCallingHandlers(case$call(), warning = function(w) {
      warned[[length(warned) + 1]] <<- w
      invokeRestart("muffleWarning")
    }), error = function(e) e)
    options(old_size)
    expect_s3_class(e, "tavrin_worker_error")
    expect_match(conditionMessage(e), case$msg, label = case$msg)
    expect_identical(e[[case$field]], case$value)
    expect_s3_class(e$parent, "error")
    expect_false(inherits(e$parent, "tavrin_error"))
    expect_length(Filter(function(w) inherits(w, "tavrin_worker_lost"), warned), 0)
  }
  # The session itself runs them.
  future::plan(future::sequential)
  expect_length(held_runs(4, model = shifted), 4)
})

test_that("runs and chains whose job comes back with no value, as after an infinite recursion, are an error", {
  skip_if(light, "R's stack under the sanitizers and valgrind")
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  deeper <- function(k) deeper(k + 1)
  recursing <- held_model
  recursing$transition <- function(x, t) if (t == 3) deeper(1) else x
  family <- function(theta) recursing[c("init", "transition", "log_density")]
  cases <- list(
    list(call = function() held_runs(2, model = recursing), msg = "^particle_filter\\(\\): runs 1, 2 ended with neither"),
    list(call = function() pmmh(recursing$y, family, start = c(a = 0), log_prior = function(theta) 0, n = 5,
                                iterations = 2, rw_sd = 0.1, progress = FALSE),
         msg = "^pmmh\\(\\): chain 1 ended with neither a result nor an error \\(its value was NULL\\)"))
  for (case in cases) {
    e <- tryCatch(case$call(), error = function(e) e)
    expect_s3_class(e, "tavrin_worker_error")
    expect_match(conditionMessage(e), case$msg, label = case$msg)
  }
})

# The first worker to run init kills itself.  The warning keeps what the
# backend said, and asks for the plan to be set again only where the dead
# worker stays in it.
test_that("a worker killed mid-run warns with the backend's reason, and asks for a new plan only of cluster workers", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  skip_if_not(future::supportsMulticore(), "no forked workers here")
  old_plan <- future::plan()
  on.exit(future::plan(old_plan), add = TRUE)
  connections <- getAllConnections()
  on.exit(for (id in setdiff(getAllConnections(), connections))
    if (summary(getConnection(id))$class == "sockconn") close(getConnection(id)), add = TRUE)
  future::plan(future::sequential)
  set.seed(5)
  whole <- held_runs(4)
  session <- Sys.getpid()
  for (plan in c("multisession", "multicore")) {
    marker <- tempfile()
    dying <- held_model
    dying$init <- function(n) {
      if (Sys.getpid() != session && dir.create(marker, showWarnings = FALSE)) tools::pskill(Sys.getpid(), tools::SIGKILL)
      rnorm(n)
    }
    if (plan == "multisession") future::plan(future::multisession, workers = 2)
    else future::plan(future::multicore, workers = 2)
    set.seed(5)
    w <- NULL
    # parallel's own warning of the forked job that died is not the one
    # looked at here.
    runs <- withCallingHandlers(held_runs(4, model = dying), tavrin_worker_lost = function(x) {
      w <<- x
      invokeRestart("muffleWarning")
    }, warning = function(x) if (grepl("did not deliver a result", conditionMessage(x))) invokeRestart("muffleWarning"))
    unlink(marker, recursive = TRUE)
    expect_s3_class(w, "tavrin_worker_lost")
    expect_identical(first_draws(runs), first_draws(whole), label = plan)
    expect_true(length(w$reasons) >= 1 && all(nzchar(w$reasons)), label = plan)
    expect_true(grepl(w$reasons[[1]], conditionMessage(w), fixed = TRUE), label = plan)
    expect_identical(grepl("Call future::plan() again", conditionMessage(w), fixed = TRUE), plan == "multisession",
                     label = plan)
  }
})
