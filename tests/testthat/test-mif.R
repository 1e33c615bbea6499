# mif(): IF2 on the Nile against the exact (Kalman) maximum of the
# likelihood, what reaches the model (fixed, bounded and initial-state
# parameters), the cooling schedule against the variance of a pure random
# walk, exact continuation and plans, and the refusals.  The statistical
# test and the run on R workers are skipped under TAVRIN_TEST_LIGHT.
# light and nile are in helper-models.R.

# The Nile's local-level model by its log-variances, from a first level of
# 1120 +/- 300, and its exact log-likelihood.
nile_family <- function(theta) {
  q <- exp(theta[["log_q"]])
  r <- exp(theta[["log_r"]])
  list(init = function(n) rnorm(n, 1120, 300),
       transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
}
nile_exact <- function(p) kalman_filter(nile$y, 1, 1, exp(p[["log_q"]]), exp(p[["log_r"]]), 1120, 300^2)$loglik
short_y <- nile$y[1:10]

# The parameters each call of the family was given, kept in `seen` (a list
# of the calls' theta, in order), with the family itself.
recording <- function(family) {
  seen <- new.env()
  seen$calls <- list()
  list(seen = seen, family = function(theta) {
    seen$calls[[length(seen$calls) + 1L]] <- theta
    family(theta)
  })
}

# A fit without its timings, which differ from run to run.
timeless <- function(fit) {
  fit$seconds <- NULL
  fit$state <- lapply(fit$state, function(s) { s$seconds <- NULL; s })
  fit
}

test_that("IF2 from starts far off finds the maximum of the Nile's likelihood, and logLik() its value", {
  skip_if(light, "200 iterations of 1000 particles")
  best <- optim(c(log_q = 7, log_r = 9.5), nile_exact, control = list(fnscale = -1, reltol = 1e-12))
  start <- rbind(best$par + c(-3, 1), best$par + c(3, -1))
  set.seed(1)
  fit <- mif(nile$y, nile_family, start, rw_sd = c(log_q = 0.05, log_r = 0.05), n = 1000, iterations = 100)
  est <- coef(fit)
  exact <- apply(est, 1, nile_exact)
  expect_true(all(exact > best$value - 1), label = paste(format(exact - best$value), collapse = ", "))
  expect_equal(dim(fit$chains[[1]]), c(100L, 3L))
  # The last iteration's filter, whose parameters still move a little, gives
  # about the exact value at its estimate.
  expect_true(all(abs(sapply(fit$chains, function(d) d[100, "loglik"]) - exact) < 2))
  # The chains start 3 log-units away and end near the maximum: within 4
  # Monte Carlo sds of the estimate, which 12 chains of 6 seeds put at 0.2
  # for log_q and 0.06 for log_r (their log-likelihoods 0.01 to 0.24 below
  # the maximum).
  expect_true(all(abs(sweep(est, 2, best$par[colnames(est)])) < rep(c(0.8, 0.25), each = 2)),
              label = paste(format(sweep(est, 2, best$par[colnames(est)])), collapse = ", "))

  set.seed(2)
  ll <- quietly(logLik(fit, runs = 20, n = 2000))
  se <- attr(ll, "se")
  expect_true(all(se > 0 & se < 0.5))
  # Within 3 se, and the log of the mean's small bias below the log of the
  # likelihood (half the variance of the mean's log, some 0.01 here).
  expect_true(all(abs(as.vector(ll) - exact) < 3 * se + 0.05),
              label = paste(format(as.vector(ll) - exact), "se", format(se), collapse = "; "))
  set.seed(2)
  df <- quietly(as.data.frame(fit, runs = 20, n = 2000))
  expect_identical(df$loglik, as.vector(ll))
  expect_identical(as.matrix(df[c("log_q", "log_r")]), est, ignore_attr = TRUE)
})

test_that("what reaches the model: fixed parameters stay, bounded ones stay inside, initial-state ones move at t = 1 only", {
  # An AR(1) whose mean m0 of the first state is an initial-state parameter,
  # rho in (0, 1) and s > 0 bounded, and c never moved.
  ar <- function(theta) {
    if (any(theta$rho <= 0 | theta$rho >= 1) || any(theta$s <= 0)) stop("a parameter outside its bounds")
    list(init = function(n) rnorm(n, theta$m0, 1),
         transition = function(x, t) theta$c + theta$rho * x + rnorm(length(x), 0, theta$s),
         log_density = function(y_t, x, t) dnorm(y_t, x, 1, log = TRUE))
  }
  rec <- recording(ar)
  start <- c(m0 = 0, rho = 0.5, s = 1, c = 0.25)
  set.seed(3)
  fit <- mif(short_y / 1000, rec$family, start, rw_sd = c(m0 = 0.5, rho = 2, s = 2), n = 50, iterations = 3,
             lower = c(rho = 0, s = 0), upper = c(rho = 1), ivp = "m0")
  # The first call is the check at start, with its values for every particle.
  expect_identical(rec$seen$calls[[1]], lapply(as.list(start), rep, 50))
  calls <- rec$seen$calls[-1]
  expect_length(calls, 3 * 10)
  values <- function(p) unlist(lapply(calls, `[[`, p))
  # Steps of sd 2 on the logit and the log reach close to the bounds, and no
  # further.
  expect_true(all(values("rho") > 0 & values("rho") < 1) && all(values("s") > 0))
  expect_lt(min(values("rho")), 0.1)
  expect_gt(max(values("rho")), 0.9)
  expect_true(all(values("c") == 0.25))
  expect_true(all(fit$chains[[1]][, "c"] == 0.25))
  for (i in seq_along(calls)[-1]) {
    t <- (i - 1) %% 10 + 1
    now <- calls[[i]]
    before <- calls[[i - 1]]
    # After t = 1, m0's values are those of the time before, resampled; rho's
    # are new.
    expect_identical(all(now$m0 %in% before$m0), t > 1, label = sprintf("m0 kept at call %d", i))
    expect_false(any(now$rho %in% before$rho), label = sprintf("rho kept at call %d", i))
  }
  expect_true(all(vapply(calls, function(th) length(th$rho), 1L) == 50L))
})

test_that("the random walk's sd is rw_sd at the first iteration and cooling times that 50 iterations on", {
  # With a flat log-density the weights are equal, the systematic draw keeps
  # every particle, and each particle's parameters make a pure random walk:
  # across n particles, after iterations 1 to M, a variance of the sum of
  # the steps' variances, 10 a iteration for `a` (10 times) and one for the
  # initial-state `b`, on the logit for `b` in (0, 1).
  flat <- function(theta) list(init = function(n) rep(0, n), transition = function(x, t) x,
                               log_density = function(y_t, x, t) rep(0, length(x)))
  set.seed(5)
  n <- 4000
  fit <- mif(short_y, flat, c(a = 0, b = 0.5), rw_sd = c(a = 0.1, b = 0.2), n = n, iterations = 101,
             cooling = 0.25, lower = c(b = 0), upper = c(b = 1), ivp = "b")
  factor2 <- 0.25^(2 * (0:100) / 50)
  swarm <- fit$state[[1]]$swarm
  expect_equal(var(swarm[, "a"]), 10 * 0.1^2 * sum(factor2), tolerance = 4 * sqrt(2 / n))
  expect_equal(var(swarm[, "b"]), 0.2^2 * sum(factor2), tolerance = 4 * sqrt(2 / n))
  expect_equal(unname(coef(fit)[["b"]]), mean(plogis(swarm[, "b"])))
  # Each increment is log mean exp(0): 0, to the rounding of a double sum of
  # the weights where sum() does not add in extended precision (valgrind).
  expect_equal(fit$chains[[1]][, "loglik"], rep(0, 101), tolerance = 1e-9)
})

test_that("the step's sd at iteration m is rw_sd * cooling^((m - 1) / 50), with cooling = 1 no cooling", {
  # With a flat log-density every weight is equal and the systematic draw
  # keeps the particles in their order, so that what the model sees of a
  # parameter from one time to the next is one step of the walk: 18000
  # steps an iteration give its sd within some 2 %, and a schedule one
  # iteration off is 17 % off with cooling 1e-4.
  flat <- function(theta) list(init = function(n) rep(0, length(theta$a)), transition = function(x, t) x,
                               log_density = function(y_t, x, t) rep(0, length(x)))
  n <- 2000
  for (cooling in c(1, 1e-4)) {
    rec <- recording(flat)
    set.seed(5)
    mif(short_y, rec$family, c(a = 0), rw_sd = c(a = 0.1), n = n, iterations = 3, cooling = cooling)
    a <- vapply(rec$seen$calls[-1], function(theta) theta$a, numeric(n))  # a column per call, 10 an iteration
    for (m in 1:3) {
      at <- (m - 1) * 10 + 1:10
      steps <- a[, at[-1]] - a[, at[-10]]
      expect_equal(sd(steps), 0.1 * cooling^((m - 1) / 50), tolerance = 4 / sqrt(2 * length(steps)),
                   label = sprintf("the sd of iteration %d, cooling %g", m, cooling))
    }
  }
})

test_that("a one-particle swarm reaches the model as plain values, of an R family and of a C++ one", {
  rec <- recording(nile_family)
  set.seed(11)
  one <- mif(short_y, rec$family, c(log_q = 7, log_r = 9), rw_sd = c(log_q = 0.1, log_r = 0.1), n = 1, iterations = 2)
  expect_length(rec$seen$calls, 1 + 2 * 10)
  for (theta in rec$seen$calls) expect_identical(lapply(theta, names), list(log_q = NULL, log_r = NULL))
  expect_true(all(is.finite(one$chains[[1]])))

  skip_if_not_installed("Rcpp")
  nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
  set.seed(11)
  cpp <- mif(short_y, nile_cpp, c(log_q = 7, log_r = 9), rw_sd = c(log_q = 0.1, log_r = 0.1), n = 1, iterations = 2)
  expect_identical(dim(cpp$chains[[1]]), c(2L, 3L))
  expect_true(all(is.finite(cpp$chains[[1]])))
})

test_that("the chains of one start are chains of their own; logLik() and its standard error, print() and the table", {
  ok <- c(log_q = 7, log_r = 9)
  sd <- c(log_q = 0.1, log_r = 0.1)
  # The particles' first states are counted by the size asked of init().
  sizes <- new.env()
  counting <- function(theta) {
    m <- nile_family(theta)
    init <- m$init
    m$init <- function(n) { sizes$n <- c(sizes$n, n); init(n) }
    m
  }
  set.seed(12)
  fit <- mif(short_y, counting, rbind(ok, ok), rw_sd = sd, n = 20, iterations = 4)
  expect_false(isTRUE(all.equal(fit$chains[[1]], fit$chains[[2]])))
  sizes$n <- NULL
  ll <- logLik(fit, runs = 3, n = 7)
  expect_equal(sizes$n, rep(7, 2 * 3))
  expect_length(attr(ll, "se"), 2)

  # The jackknife on known numbers: with l_(-k) the log of the mean without
  # run k, (R - 1) sd(l_(-k)) / sqrt(R).
  l <- log(c(1, 2, 4, 9))
  without <- vapply(1:4, function(k) log(mean(exp(l[-k]))), 0)
  expect_equal(tavrin:::log_mean_exp(l), c(log(4), 3 * sd(without) / 2))
  expect_identical(tavrin:::log_mean_exp(c(-Inf, -Inf))[[1]], -Inf)

  # "now": the factor of the last iteration done, 0.5^(3 / 50) after 4.
  expect_match(capture.output(print(fit))[[2]], "times 0.5 after 50 iterations (now 0.9593)", fixed = TRUE)

  s <- summary(fit, runs = 0)
  expect_s3_class(s, "summary.tavrin_mif")
  expect_identical(s$table, as.data.frame(fit, runs = 0))
  set.seed(13)
  ranked <- summary(fit, runs = 2)
  out <- capture.output(print(ranked))
  expect_match(out[[2]], "the chains by loglik at their estimates, of 2 filters of 20 particles", fixed = TRUE)
  best <- ranked$table$chain[which.max(ranked$table$loglik)]
  expect_match(out[[4]], sprintf("^ +%d ", best))
  for (f in c("as.data.frame", "summary"))
    expect_error(get(f)(fit, runs = 1), sprintf("^%s\\(\\): 'runs' must be 0, or from 2 for a standard error, not 1$", f),
                 class = "tavrin_argument_error")
  expect_error(update(fit), "update\\(\\): a fit of mif\\(\\) goes on with mif\\(fit, iterations = \\)")
})

test_that("20 iterations and 30 more are one run of 50; the plan changes nothing", {
  start <- rbind(c(log_q = 6, log_r = 10), c(log_q = 8, log_r = 9))
  sd <- c(log_q = 0.1, log_r = 0.1)
  set.seed(6)
  whole <- mif(short_y, nile_family, start, rw_sd = sd, n = 40, iterations = 50)
  after <- runif(1)
  set.seed(6)
  part <- mif(short_y, nile_family, start, rw_sd = sd, n = 40, iterations = 20)
  expect_identical(runif(1), after)
  part <- mif(part, iterations = 30)
  expect_identical(timeless(part), timeless(whole))
  expect_false(identical(whole$chains[[1]], whole$chains[[2]]))
  expect_error(mif(part, iterations = 5, n = 10), "mif\\(\\): a fit continues with its own settings; 'n'")

  skip_if(light, "starts R workers")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::multisession, workers = 2)
  set.seed(6)
  expect_identical(timeless(mif(short_y, nile_family, start, rw_sd = sd, n = 40, iterations = 50)), timeless(whole))

  # The first worker to build a model dies: its chain is run again in the
  # session, the same chain, and the call warns once for all its pieces.
  marker <- tempfile()
  on.exit(unlink(marker, recursive = TRUE), add = TRUE)
  session <- Sys.getpid()
  dying <- function(theta) {
    if (Sys.getpid() != session && dir.create(marker, showWarnings = FALSE)) tools::pskill(Sys.getpid(), tools::SIGKILL)
    nile_family(theta)
  }
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  set.seed(6)
  warnings <- list()
  lost <- withCallingHandlers(mif(short_y, dying, start, rw_sd = sd, n = 40, iterations = 50, checkpoint = file),
                              warning = function(w) { warnings[[length(warnings) + 1]] <<- w; invokeRestart("muffleWarning") })
  expect_true(dir.exists(marker))
  expect_length(warnings, 1)
  expect_s3_class(warnings[[1]], "tavrin_worker_lost")
  expect_match(conditionMessage(warnings[[1]]), "^mif\\(\\): the worker of chains? [0-9, ]+ was lost")
  expect_identical(lost$chains, whole$chains)
})

test_that("bad arguments and failing models stop with messages that name them", {
  y <- short_y
  ok <- c(log_q = 7, log_r = 9)
  sd <- c(log_q = 0.1, log_r = 0.1)
  scalar_only <- function(theta) {
    if (theta$log_q > 0) nile_family(theta)  # a condition of one value
  }
  cases <- list(
    list(quote(mif(y, nile_family, c(7, 9), sd)), "mif\\(\\): 'start' must name each parameter"),
    list(quote(mif(y, nile_family, ok, c(log_q = 0.1, log_s = 0.1))),
         "mif\\(\\): 'rw_sd' names 'log_s', which is not a parameter; the parameters are log_q, log_r"),
    list(quote(mif(y, nile_family, ok, c(0.1, 0.1))), "'rw_sd' must be a named numeric vector of sds.*without names"),
    list(quote(mif(y, nile_family, ok, c(log_q = -1))), "'rw_sd' has -1 for 'log_q'"),
    list(quote(mif(y, nile_family, ok, sd, lower = c(log_r = 10))),
         "mif\\(\\): start has log_r = 9, outside its bounds \\(10, Inf\\)"),
    list(quote(mif(y, nile_family, rbind(ok, ok + 5), sd, upper = c(log_q = 10))),
         "mif\\(\\): start\\[2, \\] has log_q = 12, outside its bounds \\(-Inf, 10\\)"),
    list(quote(mif(y, nile_family, ok, sd, lower = c(q = 0))), "'lower' names 'q', which is not a parameter"),
    list(quote(mif(y, nile_family, ok, sd, ivp = "m0")), "'ivp' names 'm0', which is not a parameter"),
    list(quote(mif(y, nile_family, ok, sd, cooling = 0)), "'cooling' must be a single number above 0"),
    list(quote(mif(y, nile_family, ok, sd, n = 0)), "mif\\(\\): 'n' must be a single whole number"),
    list(quote(mif(y, nile_family, ok)), "mif\\(\\): 'rw_sd' is missing"),
    list(quote(mif(y, scalar_only, ok, sd, n = 20)),
         "mif\\(\\): 'model' failed at start with theta's parameters as vectors of 20 values.*the condition has length > 1"),
    list(quote(mif(y, function(theta) list(init = 1), ok, sd)), "mif\\(\\): 'model' must give the functions"),
    list(quote(mif(y, nile_family, ok, c(log_q = 0.1, q = 1, r = 1))),
         "'rw_sd' names 'q', 'r', which are not parameters; the parameters are log_q, log_r"),
    list(quote(mif(y, nile_family, ok, sd, ivp = c("m0", "m1"))), "'ivp' names 'm0', 'm1', which are not parameters"),
    list(quote(mif(y, nile_family, c(log_q = 7, log_s = 9), sd[1])),
         "'model' failed at start .*; it asks for 'log_r', which 'start' does not name \\(it names log_q, log_s\\)"),
    list(quote(mif(y, nile_family, ok, sd, checkpoint_every = 5)), "'checkpoint_every' is given without 'checkpoint'"),
    list(quote(mif(y, nile_family, ok, sd, chains = 2)), "mif\\(\\): unknown argument 'chains'"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], class = "tavrin_argument_error", label = deparse(case[[1]]))

  # Inside a chain: the function, the time, the iteration and the chain.
  breaks_late <- function(theta) {
    m <- nile_family(theta)
    m$transition <- function(x, t) if (t == 5 && any(theta$log_r > 9.8)) stop("boom") else x
    m
  }
  set.seed(7)
  e <- expect_error(mif(y, breaks_late, rbind(ok, c(log_q = 7, log_r = 10)), sd, n = 20, iterations = 1),
                    "^mif\\(\\): transition\\(\\) failed at t = 5 in iteration 1: boom \\(chain 2\\)$", class = "tavrin_run_error")
  expect_identical(conditionMessage(e$parent$parent), "boom")
  wrong_length <- function(theta) {
    m <- nile_family(theta)
    m$log_density <- function(y_t, x, t) if (t == 3) 0 else dnorm(y_t, x, 100, log = TRUE)
    m
  }
  # The default spelt out means no more than the default; counts a chain
  # cannot hold are refused, and draws that memory cannot hold say so.
  fit <- mif(y, nile_family, ok, sd, n = 10, iterations = 2, checkpoint_every = 10)
  expect_null(fit$checkpoint)
  expect_identical(mif(fit, iterations = 1, checkpoint_every = 10)$iterations, 3L)
  expect_error(mif(fit, iterations = .Machine$integer.max),
               "^mif\\(\\): 'iterations' = 2147483647 more on the fit's 2 makes 2147483649; a chain counts at most 2147483647")
  wide <- stats::setNames(numeric(600), paste0("p", 1:600))
  expect_error(mif(y, function(theta) nile_family(ok), wide, c(p1 = 0.1), n = 5, iterations = .Machine$integer.max),
               "^mif\\(\\): memory ran out for the draws of 'iterations' = 2147483647 \\(9\\.[0-9]+ Tb a chain\\): .*\\(chain 1\\)$",
               class = "tavrin_memory_error")

  # A parameter that leaves its range without bounds: the error says so, and
  # the warnings of the model's code come once each, saying where.
  ar <- function(theta) list(init = function(n) rnorm(n, 0, 1 / sqrt(1 - theta$phi^2)),
                             transition = function(x, t) theta$phi * x + rnorm(length(x)),
                             log_density = function(y_t, x, t) dnorm(y_t, x, 1, log = TRUE))
  warnings <- list()
  set.seed(14)
  withCallingHandlers(
    expect_error(mif(y / 1000, ar, c(phi = 0.9), rw_sd = c(phi = 0.5), n = 50, iterations = 3),
                 paste0("^mif\\(\\): init returned NaN at t = 1 .* in iteration 1; a parameter may have left its range: ",
                        "phi moves without bounds, which 'lower' and 'upper' give \\(chain 1\\)$"), class = "tavrin_run_error"),
    warning = function(w) { warnings[[length(warnings) + 1]] <<- w; invokeRestart("muffleWarning") })
  expect_gte(length(warnings), 1)
  for (w in warnings) {
    expect_s3_class(w, "tavrin_filter_warning")
    expect_match(conditionMessage(w), "^mif\\(\\): init\\(\\) at t = 1 in iteration 1 warned: .* \\(chain 1\\)$")
  }
  set.seed(14)
  expect_no_warning(mif(y / 1000, ar, c(phi = 0.9), rw_sd = c(phi = 0.5), n = 50, iterations = 3, lower = c(phi = -1),
                        upper = c(phi = 1)))
  odd <- function(theta) {
    m <- nile_family(theta)
    transition <- m$transition
    m$transition <- function(x, t) { if (t == 2) warning("an odd step"); transition(x, t) }
    m
  }
  expect_warning(mif(y, odd, ok, sd, n = 10, iterations = 2),
                 "^mif\\(\\): transition\\(\\) at t = 2 in iteration 1 warned, and 1 time more in this call: an odd step \\(chain 1\\)$",
                 class = "tavrin_filter_warning")

  expect_error(mif(y, wrong_length, ok, sd, n = 20, iterations = 1),
               "^mif\\(\\): log_density returned 1 value at t = 3; expected 20.* in iteration 1 \\(chain 1\\)$",
               class = "tavrin_run_error")
})

test_that("print() and plot() show the chains; a collapse warns", {
  set.seed(8)
  fit <- mif(short_y, nile_family, rbind(c(log_q = 6, log_r = 10), c(log_q = 8, log_r = 9)),
             rw_sd = c(log_q = 0.1), n = 30, iterations = 4)
  out <- capture.output(print(fit))
  expect_match(out[[1]], "IF2: 2 chains of 4 iterations, 30 particles", fixed = TRUE)
  expect_match(out[[2]], "random walk sd log_q 0.1, times 0.5 after 50 iterations", fixed = TRUE)
  expect_true(any(grepl("^chain 2 ", out)))
  d <- drawn(fit)
  expect_identical(sum(d$calls == "C_plot_new"), 3L + 1L)  # the 3 panels and the legend's
  expect_true(all(c("chain 1", "chain 2") %in% d$strings))
  expect_length(Filter(function(e) length(e$y) == 4, d$xy), 6L)  # a line per chain in each of the 3 panels
  expect_identical(d$xy[[6]]$y, fit$chains[[2]][, "loglik"])

  never <- function(theta) {
    m <- nile_family(theta)
    m$log_density <- function(y_t, x, t) if (t == 4) rep(-Inf, length(x)) else rep(0, length(x))
    m
  }
  expect_warning(bad <- mif(short_y, never, c(log_q = 6, log_r = 10), rw_sd = c(log_q = 0.1), n = 20, iterations = 2),
                 "mif\\(\\): the filter collapsed .* in 2 iterations of chain 1, first at iteration 1", class = "tavrin_collapse")
  expect_identical(bad$chains[[1]][, "loglik"], c(-Inf, -Inf))
})

test_that("a checkpointed run stopped and started again gives the run never stopped", {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  start <- rbind(c(log_q = 6, log_r = 10), c(log_q = 8, log_r = 9))
  sd <- c(log_q = 0.1, log_r = 0.1)
  set.seed(9)
  whole <- mif(short_y, nile_family, start, rw_sd = sd, n = 30, iterations = 17)
  after <- runif(1)

  # The model stops the run in chain 1's 8th iteration: after the checks at
  # the two starts, the first piece of 5 iterations of both chains (10 calls
  # an iteration) and 2 iterations of the second.  The file keeps the first
  # piece.
  count <- new.env()
  count$calls <- 0
  count$stop_at <- 2 + 2 * 5 * 10 + 2 * 10 + 3
  family <- function(theta) {
    count$calls <- count$calls + 1
    if (count$calls == count$stop_at) stop("the session went down")
    nile_family(theta)
  }
  set.seed(9)
  expect_error(mif(short_y, family, start, rw_sd = sd, n = 30, iterations = 17, checkpoint = file, checkpoint_every = 5),
               "model\\(\\) failed at t = 3 in iteration 8: the session went down \\(chain 1\\)")
  expect_identical(readRDS(file)$iterations, 5L)
  set.seed(1)  # the file's streams, whatever the session's
  count$stop_at <- -1
  again <- mif(short_y, family, start, rw_sd = sd, n = 30, iterations = 17, checkpoint = file, checkpoint_every = 5)
  expect_identical(again$chains, whole$chains)
  expect_identical(readRDS(file)$iterations, 17L)
  set.seed(9)
  mif(short_y, family, start, rw_sd = sd, n = 30, iterations = 17, checkpoint = file, checkpoint_every = 5)
  expect_identical(runif(1), after)
  # The fit goes on saving to its file.
  more <- mif(again, iterations = 3)
  expect_identical(readRDS(file)$iterations, 20L)
  expect_error(mif(short_y, family, start, rw_sd = sd * 2, n = 30, iterations = 30, checkpoint = file),
               "mif\\(\\): the checkpoint file '.*' is from another run \\(other rw_sd: \\(0.1, 0.1\\) in the file, \\(0.2, 0.2\\) in this call\\)")
  expect_error(mif(short_y, family, start, rw_sd = sd, n = 30, iterations = 5, checkpoint = file),
               "holds 20 iterations, more than the 5 asked for")
  expect_error(mif(short_y, family, start, rw_sd = sd, n = 30, iterations = 30, checkpoint = file, ivp = "log_q"),
               "mif\\(\\): the checkpoint file '.*' is from another run \\(other ivp")
})

test_that("mif() leaves the session's dqrng generator its kind, and its stream a function of its state before", {
  on.exit(dqrng::dqRNGkind("Xoroshiro128+"), add = TRUE)
  run <- function() {
    set.seed(4)
    mif(short_y, nile_family, c(log_q = 7, log_r = 9.5), rw_sd = c(log_q = 0.1, log_r = 0.1), n = 20,
        iterations = 2, progress = FALSE)
  }
  for (kind in c("Xoroshiro128+", "pcg64", "Threefry")) {
    dqrng::dqRNGkind(kind)
    dqrng::dqset.seed(7)
    before <- dqrng::dqrnorm(3)
    dqrng::dqset.seed(3)
    fit <- run()
    after_first <- dqrng::dqrunif(2)
    dqrng::dqset.seed(7)
    expect_identical(dqrng::dqrnorm(3), before, label = kind)
    dqrng::dqset.seed(3)
    expect_identical(timeless(run()), timeless(fit), label = kind)
    expect_identical(dqrng::dqrunif(2), after_first, label = kind)
  }
})
