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
