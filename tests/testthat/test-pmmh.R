# pmmh() against an exact answer: on the Nile's local-level model, the
# posterior of the two log-variances by Metropolis-Hastings on the exact
# Kalman likelihood, within Monte Carlo error.  Then the properties that make
# the chain exact and reproducible (the current point keeps its estimate;
# the same chains on any plan, continued, or stopped and started again from
# a checkpoint) on a small model, and the errors.  The Nile comparison is
# skipped under TAVRIN_TEST_LIGHT, and so are the runs that start R workers.

light <- nzchar(Sys.getenv("TAVRIN_TEST_LIGHT"))

# The Nile with a start of N(1120, 100^2) and normal priors on the
# log-variances that pull the posterior well away from the likelihood's
# peak (log q: mean 6.65 against 7.19 under a flat prior, sd 0.43 against
# 0.80).
nile <- local({
  y <- as.numeric(datasets::Nile)
  a0 <- 1120
  P1 <- 100^2
  list(
    y = y,
    model = function(theta) {
      q <- exp(theta[["log_q"]])
      r <- exp(theta[["log_r"]])
      list(init = function(n) rnorm(n, a0, sqrt(P1)),
           transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
           log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
    },
    log_prior = function(theta) dnorm(theta[["log_q"]], 6.5, 0.5, log = TRUE) + dnorm(theta[["log_r"]], 9.9, 0.3, log = TRUE),
    loglik = function(theta) kalman_filter(y, 1, 1, exp(theta[["log_q"]]), exp(theta[["log_r"]]), a0, P1)$loglik)
})

# Random-walk Metropolis-Hastings on the exact log-posterior: an
# iterations x 2 matrix.
exact_mh <- function(log_post, start, sd, iterations) {
  draws <- matrix(NA_real_, iterations, length(start), dimnames = list(NULL, names(start)))
  theta <- start
  lp <- log_post(theta)
  for (i in seq_len(iterations)) {
    proposed <- theta + rnorm(length(theta), 0, sd)
    lp_new <- log_post(proposed)
    if (log(runif(1)) < lp_new - lp) {
      theta <- proposed
      lp <- lp_new
    }
    draws[i, ] <- theta
  }
  draws
}

test_that("pmmh() on the Nile gives the posterior of MH on the exact Kalman likelihood", {
  skip_if(light, "thousands of particle filters")
  set.seed(11)
  exact <- exact_mh(function(theta) nile$loglik(theta) + nile$log_prior(theta), c(log_q = 7, log_r = 9.5),
                    c(0.7, 0.25), 30000)[-(1:1000), ]
  set.seed(12)
  fit <- pmmh(nile$y, nile$model, nile$log_prior, c(log_q = 7, log_r = 9.5), n = 100, iterations = 2500,
              warmup = 500, chains = 2)
  draws <- as.matrix(fit)
  expect_identical(dim(draws), c(4000L, 2L))
  by_chain <- function(m, p, chains) matrix(m[, p], ncol = chains)
  for (p in c("log_q", "log_r")) {
    x <- by_chain(draws, p, 2)
    e <- by_chain(exact, p, 1)
    error_mean <- sqrt(posterior::mcse_mean(x)^2 + posterior::mcse_mean(e)^2)
    error_sd <- sqrt(posterior::mcse_sd(x)^2 + posterior::mcse_sd(e)^2)
    expect_lt(abs(mean(x) - mean(e)), 4 * error_mean, label = sprintf("%s: mean %.4f against %.4f (error %.4f)", p, mean(x), mean(e), error_mean))
    expect_lt(abs(sd(x) - sd(e)), 4 * error_sd, label = sprintf("%s: sd %.4f against %.4f (error %.4f)", p, sd(x), sd(e), error_sd))
  }
  expect_true(all(fit$acceptance > 0.1 & fit$acceptance < 0.5), label = paste(fit$acceptance, collapse = " "))
})

# An AR(1) state with its coefficient in (-1, 1) and a positive noise
# variance, observed with noise of known variance: phi = 0.9 on forty
# points leaves much of the posterior near 1, where a walk on the natural
# scale would step out of the bounds.  The exact likelihood is the Kalman
# filter's.
ar1 <- local({
  r <- 0.5
  set.seed(31)
  x <- numeric(40)
  x[1] <- rnorm(1, 0, sqrt(0.5 / (1 - 0.9^2)))
  for (t in 2:40) x[t] <- 0.9 * x[t - 1] + rnorm(1, 0, sqrt(0.5))
  y <- x + rnorm(40, 0, sqrt(r))
  outside <- function(theta) !(abs(theta[["phi"]]) < 1 && theta[["q"]] > 0)
  list(
    y = y,
    model = function(theta) {
      if (outside(theta)) stop("a point outside the bounds reached the model")
      phi <- theta[["phi"]]
      q <- theta[["q"]]
      list(init = function(n) rnorm(n, 0, sqrt(q / (1 - phi^2))),
           transition = function(x, t) phi * x + rnorm(length(x), 0, sqrt(q)),
           log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
    },
    # Uniform on (-1, 1) for phi, Gamma(2, 2) for q: densities on the
    # natural scale, with no Jacobian of their own.
    log_prior = function(theta) {
      if (outside(theta)) stop("a point outside the bounds reached log_prior")
      dunif(theta[["phi"]], -1, 1, log = TRUE) + dgamma(theta[["q"]], 2, 2, log = TRUE)
    },
    loglik = function(theta) {
      phi <- theta[["phi"]]
      q <- theta[["q"]]
      kalman_filter(y, F = phi, H = 1, Q = q, R = r, m0 = 0, P0 = q / (1 - phi^2))$loglik
    },
    outside = outside)
})

test_that("bounded parameters: pmmh() with lower/upper gives the posterior of MH on the exact likelihood on the natural scale", {
  bounded <- function(...) pmmh(ar1$y, ar1$model, ar1$log_prior, c(phi = 0.5, q = 0.5), lower = c(phi = -1, q = 0),
                                upper = c(phi = 1), ...)
  # A short run whose walk throws z so far out that phi = -1 + 2 plogis(z)
  # rounds onto its bounds: model and log_prior (which stop outside them)
  # see only points strictly inside, and the chains, on the natural scale,
  # stay there too.
  set.seed(32)
  wide <- bounded(n = 20, iterations = 200, rw_sd = c(phi = 60, q = 3), warmup = 0)
  kept <- wide$chains[[1]]
  expect_true(all(abs(kept[, "phi"]) < 1 & kept[, "q"] > 0))
  expect_gt(length(unique(kept[, "q"])), 1)
  expect_identical(wide$lower, c(phi = -1, q = 0))
  expect_identical(wide$upper, c(phi = 1, q = Inf))
  # The state moves on z: the chain's last point is to_bounded() of it.
  expect_equal(wide$state[[1]]$theta, tavrin:::to_bounded(wide$state[[1]]$z, list(lower = wide$lower, upper = wide$upper)))

  skip_if(light, "thousands of particle filters")
  set.seed(33)
  exact <- exact_mh(function(theta) if (ar1$outside(theta)) -Inf else ar1$loglik(theta) + ar1$log_prior(theta),
                    c(phi = 0.5, q = 0.5), c(0.08, 0.3), 20000)[-(1:1000), ]
  set.seed(34)
  fit <- bounded(n = 100, iterations = 2500, warmup = 500, chains = 2, rw_sd = c(phi = 0.5, q = 0.4))
  draws <- as.matrix(fit)
  expect_true(all(abs(draws[, "phi"]) < 1 & draws[, "q"] > 0))
  for (p in c("phi", "q")) {
    x <- matrix(draws[, p], ncol = 2)
    e <- matrix(exact[, p], ncol = 1)
    error_mean <- sqrt(posterior::mcse_mean(x)^2 + posterior::mcse_mean(e)^2)
    error_sd <- sqrt(posterior::mcse_sd(x)^2 + posterior::mcse_sd(e)^2)
    expect_lt(abs(mean(x) - mean(e)), 4 * error_mean, label = sprintf("%s: mean %.4f against %.4f (error %.4f)", p, mean(x), mean(e), error_mean))
    expect_lt(abs(sd(x) - sd(e)), 4 * error_sd, label = sprintf("%s: sd %.4f against %.4f (error %.4f)", p, sd(x), sd(e), error_sd))
  }
})

# A small model for the rest: eight observations of an AR(1) state, the
# parameters its start `mu` and the log of the observations' sd.
small <- list(
  y = c(0.3, -0.2, 1.1, 0.8, 2.0, 1.4, 0.9, 1.7),
  model = function(theta) list(
    init = function(n) rnorm(n, theta[["mu"]]),
    transition = function(x, t) 0.9 * x + rnorm(length(x), 0, 0.5),
    log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_s"]]), log = TRUE)),
  log_prior = function(theta) dnorm(theta[["mu"]], 0, 2, log = TRUE) + dnorm(theta[["log_s"]], 0, 1, log = TRUE),
  start = c(mu = 0, log_s = 0))
small_fit <- function(..., y = small$y, model = small$model, log_prior = small$log_prior, start = small$start)
  pmmh(y, model, log_prior, start, ...)

# What a fit holds but its time.
timeless <- function(fit) {
  fit$seconds <- NULL
  fit$state <- lapply(fit$state, function(s) { s$seconds <- NULL; s })
  fit
}

test_that("the current point keeps its estimate: one filter per proposal inside the prior's support, none again", {
  calls <- new.env()
  calls$model <- 0
  calls$inside <- 0
  model <- function(theta) { calls$model <- calls$model + 1; small$model(theta) }
  # A prior with a bound inside the chain's reach: no filter runs beyond it.
  log_prior <- function(theta) {
    lp <- if (theta[["log_s"]] > 0.4) -Inf else small$log_prior(theta)
    if (lp > -Inf) calls$inside <- calls$inside + 1
    lp
  }
  set.seed(2)
  # Its filters of 20 particles degenerate at many points: pmmh() does not
  # pass that warning on.
  expect_no_warning(fit <- small_fit(n = 20, iterations = 400, warmup = 100, model = model, log_prior = log_prior,
                                     scale = 0.09))
  chain <- fit$chains[[1]]
  # model(start) is checked once before the chain; the chain runs a filter
  # at the start and one at each proposal inside the support, whose prior
  # was computed once per iteration after the start's.
  expect_identical(calls$model, 1 + 1 + (calls$inside - 1))
  expect_lt(calls$inside, 400)
  stayed <- c(FALSE, rowSums(chain[-1, c("mu", "log_s")] != chain[-400, c("mu", "log_s")]) == 0)
  expect_true(any(stayed) && !all(stayed[-1]))
  expect_identical(chain[stayed, "loglik"], chain[which(stayed) - 1, "loglik"])
  moved <- which(!stayed)[-1]
  expect_true(all(chain[moved, "loglik"] != chain[moved - 1, "loglik"]))
  expect_identical(length(unique(chain[, "loglik"])), 1L + sum(!stayed[-1]))
  expect_true(all(chain[, "log_s"] <= 0.4))
  expect_equal(chain[, "log_prior"], apply(chain[, 1:2], 1, small$log_prior))
  # A filter at 20 particles is noisy: the same point estimated again differs.
  m <- small$model(chain[400, 1:2])
  again <- quietly(particle_filter(small$y, m$init, m$transition, m$log_density, n = 20))$loglik
  expect_false(again == chain[400, "loglik"])
})

test_that("a continued fit is the fit of one long run, split in the warmup or after it", {
  set.seed(3)
  whole <- small_fit(n = 30, iterations = 200, warmup = 120, chains = 2)
  for (first in c(50, 120, 170)) {
    set.seed(3)
    part <- small_fit(n = 30, iterations = first, warmup = 120, chains = 2)
    expect_identical(timeless(pmmh(part, iterations = 200 - first)), timeless(whole), label = paste("split at", first))
  }
  # The proposal adapted in the warmup, and no more after it.
  expect_false(identical(whole$state[[1]]$chol, chol(whole$scale)))
  set.seed(3)
  expect_identical(small_fit(n = 30, iterations = 121, warmup = 120, chains = 2)$state[[1]]$chol, whole$state[[1]]$chol)
  expect_identical(update_check <- whole$iterations, 200L)
})

test_that("a parameter of rw_sd 0, or not named, or of variance 0 stays at its start; the chain of the others is that of a model without it", {
  # log_s fixed at its start, 0: the chain of mu alone on the model with
  # log_s set in it, whose log prior is the same numbers, draws what the
  # chain of both draws for mu, its proposal and adaptation covering mu alone.
  reduced <- function(theta) c(theta, log_s = 0)
  set.seed(21)
  alone <- pmmh(small$y, function(theta) small$model(reduced(theta)), function(theta) small$log_prior(reduced(theta)),
                c(mu = 0), n = 20, iterations = 60, warmup = 30, rw_sd = 0.3, progress = FALSE)
  walks <- list(list(rw_sd = c(mu = 0.3)), list(rw_sd = c(log_s = 0, mu = 0.3)), list(rw_sd = c(0.3, 0)),
                list(scale = c(0.09, 0)), list(scale = diag(c(0.09, 0))))
  for (walk in walks) {
    label <- deparse(walk)
    set.seed(21)
    fit <- do.call(small_fit, c(list(n = 20, iterations = 60, warmup = 30, progress = FALSE), walk))
    chain <- fit$chains[[1]]
    expect_identical(unique(chain[, "log_s"]), 0, label = label)
    expect_identical(chain[, c("mu", "loglik", "log_prior")], alone$chains[[1]][, c("mu", "loglik", "log_prior")],
                     label = label)
    expect_identical(dim(fit$state[[1]]$chol), c(1L, 1L), label = label)
    expect_equal(fit$scale, diag(c(0.09, 0)), ignore_attr = TRUE, label = label)
  }
  # The fixture moves mu, and adapts: the test compares chains that move.
  expect_gt(length(unique(alone$chains[[1]][, "mu"])), 5L)
  expect_false(identical(alone$state[[1]]$chol, chol(alone$scale)))
  # A bounded parameter fixed stays at its start too, exactly, where the way
  # to the unbounded scale and back rounds (-0.1 + exp(log(0.4)) is not 0.3).
  set.seed(22)
  bounded_fit <- small_fit(n = 20, iterations = 30, lower = c(log_s = -0.1), rw_sd = c(mu = 0.3),
                           start = c(mu = 0, log_s = 0.3), progress = FALSE)
  expect_identical(unique(bounded_fit$chains[[1]][, "log_s"]), 0.3)
  expect_gt(length(unique(bounded_fit$chains[[1]][, "mu"])), 3L)
})

test_that("a bounded fit continues and checkpoints on its unbounded scale; a file of other bounds is refused", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  run <- function(iterations, upper = c(mu = 3), ...)
    small_fit(n = 20, iterations = iterations, warmup = 30, lower = c(mu = -3, log_s = -2), upper = upper, ...)
  set.seed(13)
  whole <- run(60)
  set.seed(13)
  expect_identical(timeless(pmmh(run(25), iterations = 35)), timeless(whole))
  # The walk adapted on z, where it moves: its covariance is that of z's points.
  z <- tavrin:::to_unbounded(whole$chains[[1]][1:30, c("mu", "log_s")], list(lower = whole$lower, upper = whole$upper))
  expect_equal(crossprod(whole$state[[1]]$chol), 2.38^2 / 2 * (cov(z) + 1e-6 * diag(2)), ignore_attr = TRUE)
  # rw_sd gives sds per parameter, by name in any order: scale's variances.
  set.seed(14)
  by_sd <- run(40, rw_sd = c(log_s = 0.1, mu = 0.3))
  set.seed(14)
  expect_identical(by_sd$chains, run(40, scale = c(0.09, 0.01))$chains)
  expect_equal(by_sd$scale, diag(c(0.09, 0.01)), ignore_attr = TRUE)
  set.seed(13)
  saved <- run(60, checkpoint = file, checkpoint_every = 20)
  expect_identical(timeless(saved)$chains, whole$chains)
  expect_error(run(60, checkpoint = file, upper = c(mu = 4)),
               "is from another run \\(other upper: \\(3, Inf\\) in the file, \\(4, Inf\\) in this call\\)")
  expect_error(small_fit(n = 20, iterations = 60, warmup = 30, checkpoint = file),
               "is from another run \\(other lower: \\(-3, -2\\) in the file, \\(-Inf, -Inf\\) in this call, other upper")
})

test_that("the proposal adapts from iteration max(2, min(100, warmup %/% 2)) to 2.38^2 / d (C + 1e-6 I) of the chain's points", {
  adapted <- function(points) chol(2.38^2 / 2 * (unname(cov(points)) + diag(1e-6, 2)))
  # Steps so short that the chain accepts most proposals, among points so
  # close that 1e-6 I weighs in C + 1e-6 I.
  fit_to <- function(iterations, warmup) {
    set.seed(14)
    small_fit(n = 10, iterations = iterations, warmup = warmup, scale = 1e-6)
  }
  for (case in list(c(warmup = 3, from = 2), c(warmup = 41, from = 20), c(warmup = 300, from = 100))) {
    label <- paste("warmup", case[["warmup"]])
    before <- fit_to(case[["from"]] - 1, case[["warmup"]])
    expect_identical(before$state[[1]]$chol, chol(before$scale), label = label)
    at <- fit_to(case[["from"]], case[["warmup"]])
    expect_gte(at$state[[1]]$accepted_warmup, 2)
    expect_equal(at$state[[1]]$chol, adapted(at$chains[[1]][, 1:2]), tolerance = 1e-10, label = label)
  }
  # After warmup the proposal is that of the warmup's points.
  fit <- fit_to(50, 41)
  expect_equal(fit$state[[1]]$chol, adapted(fit$chains[[1]][1:41, 1:2]), tolerance = 1e-10)
  expect_false(isTRUE(all.equal(fit$state[[1]]$chol, adapted(fit$chains[[1]][, 1:2]), tolerance = 1e-10)))
})

test_that("with a matrix start, chain k starts at start[k, ] and its log_prior column is the prior of its own points", {
  starts <- cbind(mu = c(-2, 0, 2), log_s = c(0, 0.3, -0.3))
  # A prior whose support is a box about each start: a chain stays in the
  # box it starts in.
  log_prior <- function(theta) {
    inside <- abs(theta[["mu"]] - starts[, "mu"]) < 0.2 & abs(theta[["log_s"]] - starts[, "log_s"]) < 0.2
    if (any(inside)) small$log_prior(theta) else -Inf
  }
  set.seed(13)
  fit <- small_fit(n = 20, iterations = 30, start = starts, log_prior = log_prior, scale = 0.01)
  expect_length(fit$chains, 3)
  for (k in 1:3) {
    chain <- fit$chains[[k]]
    expect_true(all(abs(chain[, "mu"] - starts[k, "mu"]) < 0.2), label = paste("chain", k))
    expect_identical(chain[, "log_prior"], apply(chain[, 1:2], 1, small$log_prior), label = paste("chain", k))
  }
  # Chain 2 rejects its first proposal: its first row is its start, with the
  # prior there.
  expect_identical(fit$chains[[2]][1, 1:2], starts[2, ])
})

test_that("chains are the same on a sequential and a multisession plan, also when a worker is killed", {
  skip_if(light, "starts R workers")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  set.seed(4)
  a <- small_fit(n = 30, iterations = 150, warmup = 50, chains = 3)
  after_a <- runif(1)
  expect_false(identical(a$chains[[1]], a$chains[[2]]))
  future::plan(future::multisession, workers = 2)
  set.seed(4)
  b <- small_fit(n = 30, iterations = 150, warmup = 50, chains = 3)
  expect_identical(runif(1), after_a)
  expect_identical(timeless(b), timeless(a))

  # Functions made at the top level of the session, which look up their data
  # there: the workers get those values with the chains.
  on.exit(rm(list = c("pmmh_unit", "pmmh_prior_sd"), envir = globalenv()), add = TRUE)
  assign("pmmh_unit", 1, envir = globalenv())
  assign("pmmh_prior_sd", 2, envir = globalenv())
  top_model <- function(theta) list(init = function(n) rnorm(n, theta[["mu"]] * pmmh_unit),
                                    transition = function(x, t) 0.9 * x + rnorm(length(x), 0, 0.5),
                                    log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_s"]]), log = TRUE))
  top_prior <- function(theta) dnorm(theta[["mu"]], 0, pmmh_prior_sd, log = TRUE) + dnorm(theta[["log_s"]], 0, 1, log = TRUE)
  environment(top_model) <- environment(top_prior) <- globalenv()
  set.seed(4)
  expect_identical(small_fit(n = 30, iterations = 150, warmup = 50, chains = 3, model = top_model, log_prior = top_prior)$chains,
                   a$chains)

  # The worker of chain 2 dies at its iteration 100; the chain runs again.
  marker <- tempfile()
  on.exit(unlink(marker), add = TRUE)
  session <- Sys.getpid()
  dying_prior <- function(theta) {
    if (Sys.getpid() != session && theta[["mu"]] == a$chains[[2]][99, "mu"] && !file.exists(marker)) {
      file.create(marker)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    small$log_prior(theta)
  }
  set.seed(4)
  expect_warning(rerun <- small_fit(n = 30, iterations = 150, warmup = 50, chains = 3, log_prior = dying_prior),
                 "pmmh\\(\\): the worker of chains? [0-9, ]+ was lost")
  expect_true(file.exists(marker))
  expect_identical(rerun$chains, a$chains)
})

test_that("on a multisession plan an error names its chain, and lost workers warn once per call", {
  skip_if(light, "starts R workers")
  # The plan leaves its connections to a killed worker open: they are closed
  # here, or the garbage collector warns of them in a later test.
  connections <- getAllConnections()
  on.exit(for (id in setdiff(getAllConnections(), connections))
    if (summary(getConnection(id))$class == "sockconn") close(getConnection(id)), add = TRUE)
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE, after = FALSE)
  future::plan(future::multisession, workers = 2)
  # Chain 3 of 4, the first of the second worker's, fails at its first
  # proposal.
  starts <- cbind(mu = c(0, 1, 2, 3), log_s = 0)
  failing <- function(theta) if (theta[["mu"]] > 1.5 && theta[["mu"]] < 2.5 && theta[["mu"]] != 2) stop("boom")
                             else small$log_prior(theta)
  set.seed(10)
  expect_error(small_fit(n = 20, iterations = 10, start = starts, log_prior = failing),
               "log_prior failed at iteration 1, theta = \\(mu = .*\\): boom \\(chain 3\\)")

  # The first worker to call log_prior dies; the plan is left with a lost
  # worker for every piece after it.
  marker <- tempfile()
  on.exit(unlink(marker, recursive = TRUE), add = TRUE)
  session <- Sys.getpid()
  dying <- function(theta) {
    if (Sys.getpid() != session && dir.create(marker, showWarnings = FALSE)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    small$log_prior(theta)
  }
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  set.seed(10)
  warnings <- list()
  fit <- withCallingHandlers(
    small_fit(n = 20, iterations = 60, chains = 3, log_prior = dying, checkpoint = file, checkpoint_every = 10),
    warning = function(w) { warnings[[length(warnings) + 1]] <<- w; invokeRestart("muffleWarning") })
  expect_true(dir.exists(marker))
  expect_length(warnings, 1)
  expect_match(conditionMessage(warnings[[1]]), paste0("^pmmh\\(\\): the worker of chains? [0-9, ]+ was lost in [0-9]+ of the 6 ",
                                                       "pieces between checkpoints; .* run again in this session"))
  future::plan(future::sequential)
  set.seed(10)
  expect_identical(fit$chains, small_fit(n = 20, iterations = 60, chains = 3)$chains)
})

test_that("a run stopped after a checkpoint and started again is the run that was never stopped", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  budget <- new.env()
  budget$calls <- Inf
  log_prior <- function(theta) {
    budget$calls <- budget$calls - 1
    if (budget$calls < 0) stop("out of time")
    small$log_prior(theta)
  }
  run <- function(...) small_fit(n = 30, iterations = 230, warmup = 80, chains = 2, log_prior = log_prior, ...)
  set.seed(5)
  whole <- run()
  set.seed(99)
  run()
  after_99 <- globalenv()$.Random.seed
  # The starts, two pieces of 50 iterations of both chains, then 30 of chain 1.
  budget$calls <- 2 + 4 * 50 + 30
  set.seed(5)
  expect_error(run(checkpoint = file, checkpoint_every = 50),
               "log_prior failed at iteration 131, theta = \\(mu = .*\\): out of time.*\\(chain 1\\)")
  expect_identical(readRDS(file)$iterations, 100L)
  expect_identical(list.files(dir), "run.rds")  # no temporary file left
  budget$calls <- Inf
  set.seed(99)  # the file's streams go on, whatever the session's seed
  again <- run(checkpoint = file, checkpoint_every = 50)
  expect_identical(timeless(again)$chains, whole$chains)
  expect_identical(timeless(again)$state, timeless(whole)$state)
  expect_identical(readRDS(file)$iterations, 230L)
  # ... and leaves the session's stream where the run from that seed leaves it.
  expect_identical(globalenv()$.Random.seed, after_99)
  # A finished run started again gives its fit; a continued one goes on.
  expect_identical(timeless(run(checkpoint = file, checkpoint_every = 50)), timeless(again))
  set.seed(5)
  longer <- small_fit(n = 30, iterations = 260, warmup = 80, chains = 2, log_prior = log_prior)
  set.seed(5)
  early <- small_fit(n = 30, iterations = 200, warmup = 80, chains = 2, log_prior = log_prior)
  # The fit keeps saving to its file, every 50 iterations as before.
  budget$calls <- 1000
  expect_identical(pmmh(again, iterations = 30)$chains, longer$chains)
  expect_identical(readRDS(file)$iterations, 260L)
  expect_identical(readRDS(file)$checkpoint_every, 50L)
  # A fit behind its file goes on from the file: no iteration runs twice.
  expect_identical(pmmh(early, iterations = 60, checkpoint = file)$chains, longer$chains)
  expect_identical(budget$calls, 1000 - 2 * 30)

  # A file of another run is refused, naming what differs.
  other_prior <- function(theta) dnorm(theta[["mu"]], 0, 3, log = TRUE) + dnorm(theta[["log_s"]], log = TRUE)
  expect_error(small_fit(n = 30, iterations = 230, warmup = 80, chains = 2, log_prior = other_prior, checkpoint = file),
               "is from another run \\(other log_prior\\)")
  other_model <- function(theta) { m <- small$model(theta); m }
  expect_error(small_fit(n = 30, iterations = 230, warmup = 80, chains = 2, model = other_model, log_prior = log_prior,
                         checkpoint = file), "is from another run \\(other model\\)")
  expect_error(small_fit(n = 30, iterations = 230, warmup = 80, chains = 2, log_prior = log_prior, checkpoint = file,
                         start = c(mu = 0.5, log_s = 0)), "is from another run \\(other start\\)")
  expect_error(small_fit(n = 31, iterations = 230, warmup = 80, chains = 2, log_prior = log_prior, checkpoint = file),
               "is from another run (other n: 30 in the file, 31 in this call)", fixed = TRUE)
  # warmup follows iterations unless given.
  expect_error(small_fit(n = 30, iterations = 230, chains = 2, log_prior = log_prior, checkpoint = file),
               "(other warmup: 80 in the file, 115 in this call, the default iterations %/% 2)", fixed = TRUE)
  expect_error(small_fit(n = 30, iterations = 230, warmup = 80, chains = 2, log_prior = log_prior, checkpoint = file,
                         method = "stratified", scale = 0.02),
               "(other scale: (0.01, 0, 0, 0.01) in the file, (0.02, 0, 0, 0.02) in this call, other method: \"systematic\" in the file, \"stratified\" in this call)",
               fixed = TRUE)
  expect_error(small_fit(y = small$y + 1, n = 30, iterations = 230, warmup = 80, chains = 2, log_prior = log_prior,
                         checkpoint = file), "other data")
  saveRDS(list(1), file)
  expect_error(run(checkpoint = file), "holds no pmmh\\(\\) run")
})

test_that("a checkpoint that cannot be saved stops the run naming the file, which keeps its last state, and hands over the fit", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  partial <- file.path(dir, ".run.rds.partial")
  calls <- new.env()
  calls$prior <- 0
  log_prior <- function(theta) { calls$prior <- calls$prior + 1; small$log_prior(theta) }
  run <- function(iterations, ...)
    small_fit(n = 30, iterations = iterations, warmup = 20, chains = 2, log_prior = log_prior, ...)

  # A folder that cannot be written stops the run before its first
  # iteration (root writes in a folder without write permission; nobody
  # creates files in /proc).
  locked <- file.path(dir, "locked")
  dir.create(locked)
  Sys.chmod(locked, "0555")
  on.exit(Sys.chmod(locked, "0755"), add = TRUE, after = FALSE)
  if (suppressWarnings(file.create(file.path(locked, "probe")))) locked <- "/proc"
  skip_if(!dir.exists(locked), "no folder that cannot be written")
  expect_error(run(40, checkpoint = file.path(locked, "run.rds"), checkpoint_every = 20),
               "pmmh\\(\\): 'checkpoint' is in a folder that cannot be written: '.*'")
  expect_identical(calls$prior, 0)

  # A temporary file that a kill left while writing goes with the next write.
  writeLines("half a checkpoint", partial)
  set.seed(5)
  first <- run(40, checkpoint = file, checkpoint_every = 20)
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), c("locked", "run.rds"))

  # A full disk: the temporary file is a link to /dev/full, where every
  # write fails.  saveRDS() of a small fit (its functions without source
  # references, in the global environment) gives no error, and its copy
  # read back is cut short; one with a large environment fails as it writes.
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  quiet <- lapply(small[c("model", "log_prior")], function(f) `environment<-`(utils::removeSource(f), globalenv()))
  loud <- local({ ballast <- runif(1e5); lapply(small[c("model", "log_prior")], `environment<-`, environment()) })
  for (case in list(list(f = quiet, why = "the copy read back is incomplete, as on a full disk: "),
                    list(f = loud, why = "error writing to connection"))) {
    unlink(file)
    run <- function(iterations, ...)
      small_fit(n = 30, iterations = iterations, warmup = 20, chains = 2, model = case$f$model,
                log_prior = case$f$log_prior, ...)
    set.seed(5)
    first <- run(40, checkpoint = file, checkpoint_every = 20)
    file.symlink("/dev/full", partial)
    e <- tryCatch(pmmh(first, iterations = 40), tavrin_checkpoint_error = function(e) e)
    expect_s3_class(e, "tavrin_checkpoint_error")
    expect_match(conditionMessage(e), paste0("^pmmh\\(\\): cannot save the state at iteration 60 to the checkpoint ",
                                             "file '.*/run\\.rds' \\(", case$why, ".*\\)\\. The file keeps the last state saved"))
    expect_no_match(conditionMessage(e), "partial")
    expect_identical(readRDS(file)$iterations, 40L)
    expect_false(file.exists(partial))
    set.seed(5)
    expect_identical(e$fit$chains, run(60)$chains)
  }
})

test_that("the methods show the draws after warmup in the forms R's MCMC tools take", {
  set.seed(6)
  fit <- small_fit(n = 30, iterations = 300, warmup = 100, chains = 2, scale = c(0.3, 0.1), method = "multinomial",
                   threshold = 0.9)
  expect_s3_class(fit, "tavrin_pmmh")
  expect_identical(names(fit$chains[[1]][1, ]), c("mu", "log_s", "loglik", "log_prior"))
  draws <- as.matrix(fit)
  expect_identical(draws, rbind(fit$chains[[1]][101:300, 1:2], fit$chains[[2]][101:300, 1:2]))
  expect_identical(coef(fit), colMeans(draws))
  expect_error(coef(small_fit(n = 20, iterations = 10, warmup = 10)), "coef\\(\\): the fit has no draws after warmup")
  accepted <- vapply(fit$chains, function(m) sum(rowSums(m[101:300, 1:2] != m[100:299, 1:2]) > 0), numeric(1))
  expect_identical(fit$acceptance, accepted / 200)

  set.seed(60)
  s <- summary(fit, runs = 5)
  # Its sd of loglik is that of filters with the fit's own method and threshold.
  m <- small$model(s$at)
  set.seed(60)
  filters <- particle_filter(small$y, m$init, m$transition, m$log_density, n = 30, method = "multinomial",
                             threshold = 0.9, runs = 5)
  expect_identical(s$loglik_sd, sd(vapply(filters, `[[`, numeric(1), "loglik")))
  expect_equal(s$table$mean, unname(colMeans(draws)))
  expect_equal(s$table[["97.5%"]], unname(apply(draws, 2, quantile, 0.975)))
  expect_equal(s$table$rhat[1], posterior::rhat(matrix(draws[, "mu"], ncol = 2)))
  expect_equal(s$table$ess_bulk[2], posterior::ess_bulk(matrix(draws[, "log_s"], ncol = 2)))
  expect_gt(s$loglik_sd, 0)
  expect_equal(s$at, colMeans(draws))
  out <- capture.output(print(s))
  expect_match(out[1], "PMMH: 2 chains of 300 iterations, warmup 100 (draws after it: 400), 30 particles", fixed = TRUE)
  expect_match(out[length(out)], "sd of loglik at the posterior mean over 5 filters")
  expect_true(is.na(summary(fit, runs = 0)$loglik_sd))
  expect_output(print(fit), "acceptance after warmup: .*\nposterior mean \\(sd\\): mu")

  skip_if_not_installed("coda")
  chains <- coda::as.mcmc.list(fit)
  expect_s3_class(chains, "mcmc.list")
  expect_identical(coda::nchain(chains), 2L)
  expect_identical(start(chains), 101)
  expect_identical(unclass(chains[[2]])[, "log_s"], fit$chains[[2]][101:300, "log_s"])
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  expect_identical(plot(fit), fit)
  grDevices::dev.off()
  expect_gt(file.size(png_file), 1000)
  unlink(png_file)
})

test_that("the draws after warmup go to posterior, whose functions make summary(), derived quantities too", {
  set.seed(16)
  fit <- small_fit(n = 20, iterations = 160, warmup = 60, chains = 2, lower = c(log_s = -3))
  draws <- posterior::as_draws_df(fit)
  expect_s3_class(draws, "draws_df")
  expect_identical(posterior::nchains(draws), 2L)
  expect_identical(posterior::niterations(draws), 100L)
  expect_identical(draws$.chain, rep(1:2, each = 100))
  expect_identical(draws$.iteration, rep(1:100, 2))
  expect_identical(draws$.draw, 1:200)
  expect_identical(cbind(draws$mu, draws$log_s), unname(as.matrix(fit)))
  expect_identical(as.data.frame(fit), data.frame(chain = rep(1:2, each = 100), iteration = rep(61:160, 2),
                                                  mu = as.matrix(fit)[, "mu"], log_s = as.matrix(fit)[, "log_s"]))
  expect_identical(posterior::as_draws(fit), posterior::as_draws_array(fit))
  # summary() gives what summarise_draws() gives on the fit itself.
  s <- summary(fit, runs = 0, derived = function(theta) c(s = exp(theta[["log_s"]]), mu2 = theta[["mu"]]^2,
                                                         gap = theta[["mu"]] - theta[["log_s"]]))
  theirs <- posterior::summarise_draws(fit, "mean", "sd", "mcse_mean", "ess_bulk", "ess_tail", "rhat",
                                       ~quantile(.x, c(0.025, 0.5, 0.975)))
  expect_identical(rownames(s$table), c("mu", "log_s", "s", "mu2", "gap"))
  for (col in c("mean", "sd", "mcse_mean", "ess_bulk", "ess_tail", "rhat", "2.5%", "50%", "97.5%"))
    expect_equal(s$table[1:2, col], as.numeric(theirs[[col]]), label = col)
  # The derived quantities are those of the draws, chain by chain.
  expect_equal(s$table["s", "mean"], mean(exp(as.matrix(fit)[, "log_s"])))
  # Three quantities on two chains: a quantity's draws are split by chain,
  # which R-hat and the ESS see.
  by_chain <- list(s = exp(as.matrix(fit)[, "log_s"]), mu2 = as.matrix(fit)[, "mu"]^2,
                   gap = as.matrix(fit)[, "mu"] - as.matrix(fit)[, "log_s"])
  for (q in names(by_chain)) {
    expect_equal(s$table[q, "rhat"], posterior::rhat(matrix(by_chain[[q]], ncol = 2)), label = q)
    expect_equal(s$table[q, "ess_bulk"], posterior::ess_bulk(matrix(by_chain[[q]], ncol = 2)), label = q)
  }
  # One chain has its split R-hat.
  one <- summary(small_fit(n = 20, iterations = 80, warmup = 40), runs = 0)
  expect_false(anyNA(one$table$rhat))
  expect_output(print(one), "rhat")
  expect_error(summary(fit, derived = "s"), "summary\\(\\): 'derived' must be NULL or a function of theta")
  expect_error(summary(fit, derived = function(theta) theta[["mu"]]), "'derived' must give a named numeric vector.* at chain 1, iteration 61")
  expect_error(summary(fit, derived = function(theta) c(mu = 1)), "'derived' gives 'mu', the name of a parameter")
  expect_error(summary(fit, derived = function(theta) if (theta[["mu"]] > 0) c(a = 1) else c(b = 1)),
               "it must give the same names at every draw")
  expect_error(posterior::as_draws_df(small_fit(n = 20, iterations = 10, warmup = 10)),
               "as_draws_array\\(\\): the fit has no draws after warmup")
})

test_that("plot() draws the chosen parameters, a page per few of them, with a legend of the chains", {
  set.seed(17)
  fit <- small_fit(n = 20, iterations = 60, warmup = 20, chains = 3)
  pages <- function(...) {
    dir <- tempfile()
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE))
    grDevices::png(file.path(dir, "page%d.png"))
    plot(fit, ...)
    grDevices::dev.off()
    length(list.files(dir))
  }
  expect_identical(pages(), 1L)
  expect_identical(pages(pars = c("mu", "log_s", "loglik"), per_page = 1), 3L)
  expect_identical(pages(pars = c("mu", "log_s", "loglik"), per_page = 2), 2L)
  d <- drawn(fit, pars = c("log_s", "loglik"))
  expect_identical(sum(d$calls == "C_plot_new"), 2L * 2L + 1L)  # two panels per parameter, and the legend's
  expect_true(all(c("Trace of log_s", "Trace of loglik", "Density of loglik, after warmup", "chain 1", "chain 3", "warmup")
                  %in% d$strings))
  expect_false("Trace of mu" %in% d$strings)
  # The legend's warmup swatch is the panels' shade, edged so that it shows.
  swatch <- d$rects[[length(d$rects)]]
  expect_identical(swatch$col[[4]], d$rects[[1]]$col)
  expect_false(is.na(swatch$border[[4]]))
  # The traces are the chosen columns of the chains, all iterations.
  traces <- Filter(function(e) e$type == "l" && length(e$y) == 60, d$xy)
  expect_identical(traces[[4]]$y, fit$chains[[1]][, "loglik"])
  expect_error(plot(fit, pars = "sigma"), "plot\\(\\): 'pars' names 'sigma', which the fit does not hold; it holds mu, log_s, loglik, log_prior")
  expect_error(plot(fit, pars = 1), "plot\\(\\): 'pars' must be NULL or the names of parameters")
  expect_error(plot(fit, per_page = 0), "plot\\(\\): 'per_page' must be a single whole number from 1")
})

test_that("choose_n() on the Nile finds an n whose sd of loglik is the target within its interval, and a repeat agrees", {
  theta <- c(log_q = 6.65, log_r = 9.75)
  set.seed(18)
  # From n = 400, four times too many, one step by the 1 / n law of the
  # variance reaches the target.
  a <- choose_n(nile$y, nile$model, theta, n = 400, tries = 1, runs = if (light) 30 else 100)
  expect_identical(nrow(a$tried), 2L)
  expect_lt(a$tried$upper[1], 1.2)
  b <- choose_n(nile$y, nile$model, theta, runs = if (light) 30 else 100)
  for (x in list(a, b)) {
    expect_s3_class(x, "tavrin_n")
    expect_true(x$interval[1] <= 1.2 && 1.2 <= x$interval[2], label = paste(x$interval, collapse = " to "))
    expect_identical(x$n, x$tried$n[nrow(x$tried)])
  }
  # Independent filters at a's n: their sd's interval meets a's.
  again <- tavrin:::logliks_at(nile$model, theta, 200, a$n, y = nile$y, method = "systematic")
  check <- tavrin:::sd_interval(again)
  expect_true(check[1] <= a$interval[2] && a$interval[1] <= check[2],
              label = sprintf("%.3f to %.3f against %.3f to %.3f", check[1], check[2], a$interval[1], a$interval[2]))
  # The two calls agree: a's sd carried to b's n by 1 / n lies in b's interval.
  expect_true(abs(log(a$sd * sqrt(a$n / b$n) / b$sd)) <= log(b$interval[2] / b$sd),
              label = sprintf("n %d (sd %.3f) against n %d (sd %.3f)", a$n, a$sd, b$n, b$sd))
  expect_output(print(a), sprintf("^n = %d: sd of loglik .* \\(95%% interval .* over %d filters", a$n, a$runs))
  # A fit's n and posterior mean are taken; summary() states the sd's interval and what it says.
  set.seed(19)
  fit <- small_fit(n = 10, iterations = 40)
  from_fit <- choose_n(fit, runs = 10, tries = 0)
  expect_identical(from_fit$tried$n[1], 10L)
  expect_equal(from_fit$theta, colMeans(as.matrix(fit)))
  out <- capture.output(print(summary(fit, runs = 20)))
  expect_match(out[length(out)], "sd of loglik at the posterior mean over 20 filters: .* \\(95% interval .* to .*\\): ")
  verdicts <- list(list(c(0.5, 0.9), "below 1"), list(c(1.6, 2), "above 1.5"), list(c(1.05, 1.4), "within 1 to 1.5"),
                   list(c(0.7, 1.3), "10 filters cannot tell"), list(c(1.3, 1.7), "cannot tell"))
  for (v in verdicts) expect_match(tavrin:::n_verdict(v[[1]], 10), v[[2]], label = v[[2]])
  expect_error(choose_n(nile$y, nile$model, theta, runs = 5), "choose_n\\(\\): 'runs' must be a single whole number from 10")
  expect_error(choose_n(nile$y, nile$model, c(6.65, 9.75)), "choose_n\\(\\): 'theta' must be a named numeric vector")
  expect_error(choose_n(nile$y, nile$model, theta, target = -1), "choose_n\\(\\): 'target' must be one positive number")
  expect_error(choose_n(nile$y, function(theta) 1, theta), "choose_n\\(\\): 'model' must give the functions")
})

test_that("a progress bar shows over the iterations and changes nothing else", {
  set.seed(7)
  quiet <- capture.output(without <- small_fit(n = 20, iterations = 50, chains = 2, progress = FALSE), type = "message")
  set.seed(7)
  bar <- capture.output(with <- small_fit(n = 20, iterations = 50, chains = 2, progress = TRUE), type = "message")
  expect_identical(timeless(with), timeless(without))
  expect_length(quiet, 0)
  expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE)
})

test_that("a collapsed filter rejects its proposal silently; other warnings say where; a chain that accepts nothing warns", {
  # No particle can explain a y_t above 1.6 once the sd falls below e^-1.5.
  model <- function(theta) {
    m <- small$model(theta)
    m$log_density <- function(y_t, x, t) if (theta[["log_s"]] < -1.5) rep(-Inf, length(x)) else dnorm(y_t, x, exp(theta[["log_s"]]), log = TRUE)
    m
  }
  set.seed(8)
  expect_silent(fit <- small_fit(n = 30, iterations = 200, model = model, start = c(mu = 0, log_s = -1.2), scale = 0.25))
  expect_gt(fit$collapses, 0)
  expect_true(all(fit$chains[[1]][, "log_s"] >= -1.5))
  expect_output(print(fit), "rejected as their filter collapsed: [1-9]")
  # Other warnings of the filter are passed on, saying where.
  warning_model <- function(theta) {
    m <- small$model(theta)
    m$init <- function(n) { if (theta[["mu"]] != 0) warning("odd start"); rnorm(n, theta[["mu"]]) }
    m
  }
  set.seed(8)
  expect_warning(small_fit(n = 30, iterations = 1, model = warning_model),
                 "^pmmh\\(\\): the particle filter at iteration 1, theta = \\(mu = .*\\): odd start$")
  set.seed(8)
  expect_warning(small_fit(n = 30, iterations = 20, scale = 1e4),
                 "pmmh\\(\\): chain 1 accepted none of its 20 proposals in iterations 1 to 20")
})

test_that("draws that memory cannot hold stop with a memory error naming pmmh() and 'iterations'", {
  # 600 parameters of 2^31 - 1 iterations: some 10 TB of draws a chain.
  wide <- stats::setNames(numeric(600), paste0("p", 1:600))
  e <- expect_error(pmmh(small$y, function(theta) small$model(c(mu = 0, log_s = 0)), function(theta) 0, wide, n = 5,
                         iterations = .Machine$integer.max, progress = FALSE),
                    "^pmmh\\(\\): memory ran out for the draws of 'iterations' = 2147483647 \\(9\\.[0-9]+ Tb a chain\\): run fewer", class = "tavrin_memory_error")
  expect_s3_class(e, "tavrin_error")
  expect_match(conditionMessage(e), "\\(chain 1\\)$")
  # With a bar of the steps of two such chains, more than an integer counts.
  # (The session's stream as it was, for the tests after this one.)
  seed <- .Random.seed
  on.exit(assign(".Random.seed", seed, globalenv()), add = TRUE)
  starts <- rbind(wide, wide)
  expect_no_warning(expect_error(pmmh(small$y, function(theta) small$model(c(mu = 0, log_s = 0)), function(theta) 0,
                                      starts, n = 5, iterations = .Machine$integer.max, progress = TRUE),
                                 class = "tavrin_memory_error"))
})

test_that("bad arguments and failures in a chain stop with an error naming the argument, chain and iteration", {
  na_after <- function(limit) function(theta) {
    m <- small$model(theta)
    m$log_density <- function(y_t, x, t) if (theta[["mu"]] > limit) rep(NA_real_, length(x)) else dnorm(y_t, x, log = TRUE)
    m
  }
  two_starts <- rbind(c(mu = -5, log_s = 0), c(mu = 5, log_s = 0))
  cases <- list(
    list(list(log_prior = function(theta) if (theta[["mu"]] == 0) -Inf else 0), "pmmh\\(\\): log_prior\\(start\\) is -Inf; 'start' must lie where the prior density is above 0"),
    list(list(start = two_starts, log_prior = function(theta) if (theta[["mu"]] > 1) NA else 0),
         "pmmh\\(\\): log_prior\\(start\\[2, \\]\\) gave NA; expected one number, the log prior density of theta \\(-Inf outside the prior's support\\)$"),
    list(list(log_prior = function(theta) NaN), "log_prior\\(start\\) gave NaN; expected one number"),
    list(list(log_prior = function(theta) Inf), "log_prior\\(start\\) gave \\+Inf; a log density must lie below \\+Inf$"),
    list(list(log_prior = function(theta) dnorm(theta, log = TRUE)),
         "log_prior\\(start\\) gave 2 values; expected one number, .*, such as the sum of the parameters' log densities"),
    list(list(log_prior = small$model, model = small$log_prior),
         "log_prior\\(start\\) gave a list of 3; expected one number, .*\\. Were 'model' and 'log_prior' swapped\\?"),
    list(list(log_prior = function(theta) "0"), "log_prior\\(start\\) gave a character vector; expected one number"),
    list(list(log_prior = function(theta) stop("no prior here")), "log_prior failed at 'start': no prior here"),
    list(list(start = c(mu = 0, log_sd = 0)),
         "log_prior failed at 'start': subscript out of bounds; it asks for 'log_s', which 'start' does not name \\(it names mu, log_sd\\)$"),
    list(list(start = c(m = 0, log_s = 0), log_prior = function(theta) 0, model = function(theta) {
      mu <- theta$mu + theta[["mu0"]]
      small$model(theta)
    }), "'model' failed in model\\(start\\): .*; it asks for 'mu', 'mu0', which 'start' does not name \\(it names m, log_s\\)$"),
    list(list(model = function(theta) small$model(theta)[1:2]), "'model' must give the functions particle_filter\\(\\) takes; model\\(start\\) gave no log_density; expected log_density to be a function"),
    list(list(model = function(theta) c(small$model(theta), init2 = 1)), "model\\(start\\) gave a list with 'init2', which particle_filter\\(\\) does not take"),
    list(list(model = function(theta) 1), "model\\(start\\) gave 1 value; expected list\\(init =, transition =, log_density =\\)"),
    list(list(model = "m"), "pmmh\\(\\): 'model' must be a function of theta, not a character vector"),
    list(list(start = two_starts, model = na_after(5.05)),
         "pmmh\\(\\): the particle filter failed at iteration [0-9]+, theta = \\(mu = [0-9.]+, log_s = [-0-9.]+\\): log_density returned NA at t = 1 \\(particle 1\\).*\\(chain 2\\)"),
    list(list(model = na_after(-1)), "the particle filter failed at 'start' \\(mu = 0, log_s = 0\\): log_density returned NA"),
    list(list(model = function(theta) if (theta[["mu"]] != 0) stop("bad theta") else small$model(theta)),
         "pmmh\\(\\): model failed at iteration 1, theta = \\(mu = .*\\): bad theta \\(chain 1\\)"),
    list(list(log_prior = function(theta) if (theta[["mu"]] != 0) c(1, 2) else 0),
         "log_prior failed at iteration 1, theta = .*: it gave 2 values; expected one number, the log prior density of theta"),
    list(list(y = list()), "pmmh\\(\\): 'y' holds no observations"),
    list(list(iterations = 0), "pmmh\\(\\): 'iterations' must be a single whole number from 1 to 2147483647, not 0"),
    list(list(iterations = 2.5), "'iterations' must be a single whole number from 1 to 2147483647, not 2.5"),
    list(list(warmup = -1), "pmmh\\(\\): 'warmup' must be a single whole number from 0 to 2147483647, not -1"),
    list(list(warmup = NA_real_), "'warmup' must be a single whole number from 0 to 2147483647, not NA"),
    list(list(chains = 0), "pmmh\\(\\): 'chains' must be a single whole number from 1 to 2147483647, not 0"),
    list(list(chains = 3, start = two_starts), "'start' has 2 rows; expected one per chain \\(chains = 3\\)"),
    list(list(start = c(0, 0)), "'start' must name each parameter once"),
    list(list(start = c(mu = 0, loglik = 0)), "may not name a parameter 'loglik'"),
    list(list(start = c(mu = NA, log_s = 0)), "'start' has NA for parameter 'mu'; expected finite numbers"),
    list(list(lower = c(log_s = 0)), "pmmh\\(\\): start has log_s = 0, outside its bounds \\(0, Inf\\); it must lie strictly inside them"),
    list(list(start = two_starts, upper = c(mu = 4)), "pmmh\\(\\): start\\[2, \\] has mu = 5, outside its bounds \\(-Inf, 4\\)"),
    list(list(lower = c(sigma = 0)), "pmmh\\(\\): 'lower' names 'sigma', which is not a parameter; the parameters are mu, log_s"),
    list(list(lower = c(mu = 1), upper = c(mu = 1)), "pmmh\\(\\): the bounds of 'mu' leave no room: lower 1, upper 1"),
    list(list(rw_sd = 0.1, scale = 0.01), "pmmh\\(\\): give the random walk's steps as 'scale' .* or as 'rw_sd' .*, not both"),
    list(list(rw_sd = c(0.1, -1)), "pmmh\\(\\): 'rw_sd' must be named sds from 0, or 1 or 2 finite standard deviations from 0, not one with a value that is not"),
    list(list(rw_sd = c(mu = 0.1, sigma = 1)), "pmmh\\(\\): 'rw_sd' names 'sigma', which is not a parameter; the parameters are mu, log_s"),
    list(list(rw_sd = c(mu = -0.1)), "pmmh\\(\\): 'rw_sd' has -0.1 for 'mu'; expected a finite sd from 0"),
    list(list(rw_sd = c(mu = 0)), "pmmh\\(\\): 'rw_sd' fixes every parameter; a chain must move at least one"),
    list(list(scale = 0), "pmmh\\(\\): 'scale' fixes every parameter"),
    list(list(scale = -1), "pmmh\\(\\): 'scale' must be 1 or 2 variances from 0 \\(0 fixing a parameter\\), or a 2 x 2 symmetric matrix, positive definite but for the rows and columns of 0 of the parameters it fixes, not a variance below 0"),
    list(list(scale = matrix(c(1, 0.5, 0.5, 0), 2)), "not a matrix that is not positive definite"),
    list(list(scale = c(1, 2, 3)), "'scale' must be .*, not 3 values"),
    list(list(scale = matrix(c(1, 2, 2, 1), 2)), "not a matrix that is not positive definite"),
    list(list(scale = matrix(c(1, 0.5, 0, 1), 2)), "not an asymmetric matrix"),
    list(list(n = 0), "pmmh\\(\\): 'n' must be a single whole number from 1"),
    list(list(method = "bogus"), "pmmh\\(\\): .*bogus"),
    list(list(checkpoint = tempfile(), checkpoint_every = 0), "'checkpoint_every' must be a single whole number from 1"),
    list(list(checkpoint_every = 10), "pmmh\\(\\): 'checkpoint_every' is given without 'checkpoint'; give the file to save the run to"),
    list(list(checkpoint = ""), "pmmh\\(\\): 'checkpoint' must be NULL or a file name, not an empty name$"),
    list(list(checkpoint = NA_character_), "'checkpoint' must be NULL or a file name, not NA$"),
    list(list(checkpoint = NA), "'checkpoint' must be NULL or a file name, not NA$"),
    list(list(checkpoint = c("a.rds", "b.rds")), "'checkpoint' must be NULL or a file name, not a character vector$"),
    list(list(checkpoint = file.path(tempfile(), "run.rds")), "'checkpoint' is in a folder that does not exist"),
    list(list(burnin = 10), "pmmh\\(\\): unknown argument 'burnin'"))
  for (case in cases) {
    args <- utils::modifyList(list(n = 20, iterations = 30), case[[1]])
    expect_error(do.call(small_fit, args), case[[2]], label = case[[2]])
  }
  set.seed(9)
  fit <- small_fit(n = 20, iterations = 20)
  expect_error(pmmh(fit, iterations = 10, n = 50), "a fit continues with its own settings; 'n' cannot be given")
  expect_error(pmmh(fit), "'iterations' must be given")
  expect_error(pmmh(fit, y = small$y + 1, iterations = 10),
               "pmmh\\(\\): a fit continues on its own data, so pmmh\\(fit, iterations = \\) takes no 'y'")
  expect_error(pmmh(fit, iterations = 10, checkpoint_every = 5), "'checkpoint_every' is given without 'checkpoint'")
  # The default spelt out means no more than the default.
  expect_identical(small_fit(n = 20, iterations = 3, checkpoint_every = 100)$checkpoint, NULL)
  expect_identical(pmmh(fit, iterations = 1, checkpoint_every = 100)$iterations, 21L)
  # A count of iterations that a chain cannot hold, with the fit untouched.
  expect_error(pmmh(fit, iterations = .Machine$integer.max),
               "^pmmh\\(\\): 'iterations' = 2147483647 more on the fit's 20 makes 2147483667; a chain counts at most 2147483647")
  expect_identical(fit$iterations, 20L)
  expect_error(update(fit), "update\\(\\): a fit of pmmh\\(\\) goes on with pmmh\\(fit, iterations = \\)")
  expect_error(summary(fit, runs = 1), "summary\\(\\): 'runs' must be 0 or a single whole number from 2")
  expect_error(as.matrix(small_fit(n = 20, iterations = 20, warmup = 20)),
               "as.matrix\\(\\): the fit has no draws after warmup \\(warmup = 20, 20 iterations done\\)")
})
