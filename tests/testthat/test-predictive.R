# The filter's one-step predictive figures and residuals, the column of
# times named by `times`, and the time since the last observation that
# reaches the parts taking `dt`.

test_that("the predictive figures of the Nile's level and flow are Kalman's within Monte Carlo error", {
  set.seed(3)
  n <- if (light) 800 else 4000
  pf <- quietly(particle_filter(datasets::Nile, nile_observed, n = n, predictive = TRUE, progress = FALSE))
  k <- kalman_filter(nile$y, 1, 1, nile$q, nile$r, 1120, 100^2)
  p <- pf$predictive
  nT <- length(nile$y)
  expect_identical(names(p), c("t", "time", "component", "mean", "sd", "log_density"))
  expect_identical(p$t, rep(seq_len(nT), each = 2L))
  expect_identical(p$time, rep(1871:1970 + 0, each = 2L))
  expect_identical(p$component, rep(c("state", "observation"), nT))
  expect_identical(p$log_density[p$component == "state"], pf$loglik_steps)
  # The figures at t rest on the weights carried from t - 1, whose ESS
  # scales their error; an observation's draw adds its own.  The errors of
  # neighbouring times are alike, so the mean square of the z-scores is
  # held near 1 as well as their largest.
  ess <- c(n, pf$ess[-nT])
  exact <- list(state = list(m = k$predicted_mean, s = sqrt(k$predicted_var)),
                observation = list(m = k$predicted_mean, s = sqrt(k$predicted_var + nile$r)))
  for (what in names(exact)) {
    got <- p[p$component == what, ]
    z_mean <- (got$mean - exact[[what]]$m) / (exact[[what]]$s / sqrt(ess))
    z_sd <- (got$sd / exact[[what]]$s - 1) * sqrt(2 * ess)
    expect_lt(max(abs(z_mean)), 6, label = what)
    expect_lt(mean(z_mean^2), 2.5, label = what)
    expect_lt(max(abs(z_sd)), 6, label = what)
    expect_lt(mean(z_sd^2), 2.5, label = what)
  }
  # The residuals are the Kalman innovations standardised, within the
  # errors of the mean and the sd.
  r <- residuals(pf)
  expect_identical(length(r), nT)
  innovation <- (nile$y - k$predicted_mean) / sqrt(k$predicted_var + nile$r)
  expect_true(all(abs(r - innovation) < 6 * (1 + abs(innovation) / sqrt(2)) / sqrt(ess)))
})

test_that("the predictive figures weigh the particles by the weights carried from t - 1, before y_t", {
  # Two particles that do not move, weighed 0.9 and 0.1 at every time and
  # never resampled: at t = 1 the weights are equal, at t = 2 (0.9, 0.1), at
  # t = 3 (0.9^2, 0.1^2) renormalised; observe() gives the state plus 1
  # and 2, so that the observations' figures are known as well.
  still <- state_space_model(init = function(n) cbind(a = c(0, 10), b = 1), transition = function(x, t) x,
                             log_density = function(y_t, x, t) log(c(0.9, 0.1)),
                             observe = function(x, t) cbind(x[, 1] + 1, x[, 1] + 2))
  y <- cbind(c(1, 2, 3), c(4, 5, NA))
  pf <- particle_filter(y, still, n = 2, threshold = 0, predictive = TRUE, progress = FALSE)
  p <- pf$predictive
  expect_identical(p$component, rep(c("state.a", "state.b", "observation.1", "observation.2"), 3))
  W <- rbind(c(0.5, 0.5), c(0.9, 0.1), c(0.81, 0.01) / 0.82)
  m <- drop(W %*% c(0, 10))
  s <- sqrt(drop(W %*% c(0, 100)) - m^2)
  a <- p[p$component == "state.a", ]
  expect_equal(a$mean, m)
  expect_equal(a$sd, s)
  expect_equal(p$mean[p$component == "state.b"], c(1, 1, 1))
  expect_equal(p$sd[p$component == "state.b"], c(0, 0, 0))
  expect_equal(p$mean[p$component == "observation.2"], m + 2)
  expect_equal(p$sd[p$component == "observation.1"], s)
  expect_equal(residuals(pf), cbind(observation.1 = (y[, 1] - m - 1) / s, observation.2 = (y[, 2] - m - 2) / s))

  # Resampling at t leaves equal weights on the drawn particles at t + 1.
  set.seed(4)
  pf <- particle_filter(y[, 1], still, n = 2, threshold = 1, predictive = TRUE, history = TRUE, progress = FALSE)
  kept <- pf$history$particles
  for (t in 2:3) expect_equal(pf$predictive$mean[pf$predictive$t == t & pf$predictive$component == "state.a"],
                              mean(kept[[t]][, "a"]), info = t)
})

test_that("predictive = FALSE leaves every filter as the saved ones, and without observe TRUE draws nothing more", {
  saved <- readRDS(test_path("fixtures", "base-filters.rds"))
  now <- quietly(lapply(base_filters(), filter_numbers))
  # Saved where sum() adds in extended precision; where it does not
  # (valgrind), the sums of the weights differ in their last bits.
  if (sum(c(1, 2^-60, -1)) > 0) expect_identical(now, saved) else expect_equal(now, saved, tolerance = 1e-10)

  lvl <- state_space_model(init = nile$init, transition = nile$transition, log_density = nile$log_density)
  set.seed(8)
  off <- quietly(particle_filter(nile$y[1:40], lvl, n = 300, progress = FALSE))
  set.seed(8)
  on <- quietly(particle_filter(nile$y[1:40], lvl, n = 300, predictive = TRUE, progress = FALSE))
  expect_identical(filter_numbers(on)[names(filter_numbers(off))], filter_numbers(off))
  expect_identical(unique(on$predictive$component), "state")
})

test_that("update() goes on keeping the predictive figures, as one filter over all the data", {
  y <- nile$y[1:30]
  set.seed(6)
  all <- particle_filter(y, nile_observed, n = 200, predictive = TRUE, progress = FALSE)
  set.seed(6)
  first <- particle_filter(y[1:12], nile_observed, n = 200, predictive = TRUE, progress = FALSE)
  joined <- update(first, y[13:30], progress = FALSE)
  expect_identical(joined$predictive, all$predictive)
  expect_identical(residuals(joined), residuals(all))
})

test_that("the predictive figures and residuals are refused by name where they cannot be had", {
  set.seed(1)
  plain <- quietly(particle_filter(nile$y[1:5], nile$init, nile$transition, nile$log_density, n = 20,
                                   progress = FALSE))
  hidden <- quietly(particle_filter(nile$y[1:5], nile$init, nile$transition, nile$log_density, n = 20,
                                    predictive = TRUE, progress = FALSE))
  listed <- particle_filter(as.list(nile$y[1:5]), nile_observed, n = 20, predictive = TRUE, progress = FALSE)
  cases <- list(
    list(quote(residuals(plain)), "kept no predictive figures; run it with particle_filter\\(predictive = TRUE\\)"),
    list(quote(residuals(hidden)), "has no 'observe'"),
    list(quote(residuals(listed)), "the observations are a list"),
    list(quote(residuals(plain, 2)), "unknown argument"),
    list(quote(particle_filter(nile$y[1:5], nile_observed, n = 20, predictive = NA)), "'predictive'"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], class = "tavrin_argument_error",
                                   info = deparse(case[[1]]))
  bad <- state_space_model(init = nile$init, transition = nile$transition, log_density = nile$log_density,
                           observe = function(x, t) if (t == 3) stop("no draw") else x)
  expect_error(particle_filter(nile$y[1:5], bad, n = 20, predictive = TRUE, progress = FALSE),
               "observe\\(\\) failed at t = 3: no draw", class = "tavrin_run_error")
  short <- state_space_model(init = nile$init, transition = nile$transition, log_density = nile$log_density,
                             observe = function(x, t) x[-1])
  expect_error(particle_filter(nile$y[1:5], short, n = 20, predictive = TRUE, progress = FALSE),
               "observe returned .* at t = 1")
})

test_that("times = names the column of times, which every entry function takes as it takes 'time'", {
  y <- nile$y[1:20]
  days <- cumsum(c(1, rep(c(1, 3), 9), 2))
  lvl <- state_space_model(init = function(n) rnorm(n, 1120, 100), transition = nile$transition,
                           log_density = function(y_t, x, t) dnorm(y_t[[1]], x, sqrt(nile$r), log = TRUE))
  frames <- list(data.frame(day = days, flow = y), cbind(day = days, flow = y))
  for (d in frames) {
    named <- d
    colnames(named)[1] <- "time"
    set.seed(2)
    a <- particle_filter(d, lvl, n = 100, times = "day", progress = FALSE)
    set.seed(2)
    b <- particle_filter(named, lvl, n = 100, progress = FALSE)
    expect_identical(a$time, days)
    expect_identical(filter_numbers(a)[c("loglik_steps", "mean", "particles", "time")],
                     filter_numbers(b)[c("loglik_steps", "mean", "particles", "time")])
  }
  # update() takes its new rows by the same column, and a column 'time'
  # beside it is an observation.
  d <- frames[[1]]
  set.seed(4)
  all <- particle_filter(d, lvl, n = 100, times = "day", progress = FALSE)
  set.seed(4)
  joined <- update(particle_filter(d[1:8, ], lvl, n = 100, times = "day", progress = FALSE), d[9:20, ],
                   progress = FALSE)
  expect_identical(filter_numbers(joined), filter_numbers(all))
  seen <- NULL
  probe <- state_space_model(init = function(n) rep(0, n), transition = function(x, t) x,
                             log_density = function(y_t, x, t) { seen <<- y_t; rep(0, length(x)) })
  particle_filter(data.frame(day = 1:2, time = c(5, 6)), probe, n = 2, times = "day", progress = FALSE)
  expect_identical(seen, c(time = 6))

  family <- function(theta) lvl
  prior <- function(theta) dnorm(theta[["a"]], log = TRUE)
  family_walk <- function(theta) state_space_model(init = function(n) rnorm(n, 1120 + theta$a, 100),
                                                   transition = nile$transition, log_density = lvl$log_density)
  runs <- list(
    pmmh = function(y, ...) pmmh(y, family, prior, c(a = 0), n = 30, iterations = 3, rw_sd = c(a = 1),
                                 progress = FALSE, ...)$chains,
    mif = function(y, ...) mif(y, family_walk, c(a = 0), rw_sd = c(a = 1), n = 30, iterations = 2,
                               progress = FALSE, ...)$chains,
    pgibbs = function(y, ...) pgibbs(y, function(theta) c(lvl, list(log_transition = function(x_next, x, t)
                                       dnorm(x_next, x, sqrt(nile$q), log = TRUE))),
                                     function(theta, x, y) { given <<- colnames(y); c(a = NROW(y)) }, c(a = 0), n = 10,
                                     iterations = 2, progress = FALSE, ...)$chains)
  named <- d
  names(named)[1] <- "time"
  given <- NULL
  for (kind in names(runs)) {
    set.seed(5)
    a <- quietly(runs[[kind]](d, times = "day"))
    if (kind == "pgibbs") expect_identical(given, c("time", "flow"))  # update() sees the times as without 'times'
    set.seed(5)
    b <- quietly(runs[[kind]](named))
    expect_identical(a, b, info = kind)
  }
  expect_error(pmmh(d, family, prior, c(a = 0), n = 30, iterations = 3, rw_sd = c(a = 1), progress = FALSE,
                    times = "week"), "pmmh\\(\\): 'times' is \"week\", which is not a column of 'y'")
})

test_that("a column of times named by 'times' is checked as 'time' is, and refused by name where it is not", {
  lvl <- list(init = function(n) rnorm(n), transition = function(x, t) x, log_density = function(y_t, x, t) -x^2)
  cases <- list(
    list(data.frame(day = 1:3, y = 1:3), "week", "'times' is \"week\", which is not a column of 'y'; its columns are 'day', 'y'"),
    list(1:3, "day", "'times' is \"day\", a column of 'y'; 'y' is .*, without columns"),
    list(data.frame(day = 1:3, y = 1:3), 3, "'times' must be the name of the column"),
    list(data.frame(day = c(1, 3, 2), y = 1:3), "day", "'y' has a column 'day' with 2 after 3 at row 3"),
    list(data.frame(day = 1:3), "day", "'y' has a column 'day' and no other"))
  for (case in cases)
    expect_error(particle_filter(case[[1]], lvl, n = 5, times = case[[2]], progress = FALSE), case[[3]],
                 class = "tavrin_argument_error", info = case[[3]])
  set.seed(1)
  pf <- particle_filter(data.frame(day = 1:3, y = 1:3), lvl, n = 5, times = "day", progress = FALSE)
  expect_error(update(pf, data.frame(time = 4, y = 4), progress = FALSE), "'y' must be a data frame of 2 columns named day, y")
  expect_error(update(pf, data.frame(day = 2, y = 4), progress = FALSE), "'y' has a column 'day' from 2, before the filter's last time, 3")
})

# A random walk of variance q a unit of time, observed with noise at
# irregular times: as a model that takes dt, and as the same model that
# reads the time since the last observation from a closure.
walk_q <- 0.6
walk_r <- 0.5
walk_days <- c(0, 1, 2, 6, 7, 7.5, 11, 12, 20, 21, 22, 25, 26, 27, 31, 33, 34, 35, 40, 41)
walk_y <- c(0.1, 0.5, 0.2, 1.9, 1.4, 1.7, 3.1, 2.6, 0.4, 0.9, 1.1, 2.2, 2.0, 2.9, 4.1, 3.3, 3.0, 3.6, 5.2, 4.4)
walk_model <- function(dt_from = NULL) {
  step <- if (is.null(dt_from)) function(t, dt) dt else function(t, dt) dt_from[[t]]
  parts <- list(
    init = function(n) rnorm(n, 0, 1),
    transition = function(x, t, dt) x + rnorm(length(x), 0, sqrt(walk_q * step(t, dt))),
    log_density = function(y_t, x, t) dnorm(y_t[[1]], x, sqrt(walk_r), log = TRUE),
    log_transition = function(x_next, x, t, dt) dnorm(x_next, x, sqrt(walk_q * step(t, dt)), log = TRUE),
    log_init = function(x) dnorm(x, 0, 1, log = TRUE))
  if (!is.null(dt_from)) {
    formals(parts$transition) <- formals(parts$transition)[1:2]
    formals(parts$log_transition) <- formals(parts$log_transition)[1:3]
  }
  do.call(state_space_model, parts)
}

test_that("a part that takes dt gets the time since the last observation, as a closure would give it", {
  d <- data.frame(day = walk_days, y = walk_y)
  gaps <- c(NA, diff(walk_days))
  given <- walk_model()
  read <- walk_model(gaps)
  fit_paths <- function(m) {
    pf <- particle_filter(d, m, n = 60, times = "day", history = TRUE, progress = FALSE)
    list(pf = filter_numbers(pf), paths = paths(pf, 3, method = "backward"))
  }
  runs <- list(
    filter = fit_paths,
    update = function(m) filter_numbers(update(particle_filter(d[1:7, ], m, n = 60, times = "day", progress = FALSE),
                                               d[8:20, ], progress = FALSE)),
    runs = function(m) filter_numbers(particle_filter(d, m, n = 40, times = "day", runs = 2, progress = FALSE)),
    pmmh = function(m) pmmh(d, function(theta) m, function(theta) dnorm(theta[["a"]], log = TRUE), c(a = 0), n = 30,
                            iterations = 3, rw_sd = c(a = 1), times = "day", progress = FALSE)$chains,
    mif = function(m) mif(d, function(theta) m, c(a = 0), rw_sd = c(a = 1), n = 30, iterations = 2, times = "day",
                          progress = FALSE)$chains,
    pgibbs = function(m) {
      family <- function(theta) m
      pgibbs(d, family, mh_update(family, function(theta) dnorm(theta[["a"]], log = TRUE), rw_sd = c(a = 1)),
             c(a = 0), n = 10, iterations = 3, times = "day", progress = FALSE)$chains
    })
  for (kind in names(runs)) {
    set.seed(7)
    a <- quietly(runs[[kind]](given))
    set.seed(7)
    expect_identical(a, quietly(runs[[kind]](read)), info = kind)
  }

  # dt and covar together: a drift of covar per unit of time.
  cov <- data.frame(time = c(0, 20), drift = c(0.1, -0.2))
  both <- state_space_model(init = given$init, log_density = given$log_density,
                            transition = function(x, t, covar, dt)
                              x + covar[["drift"]] * dt + rnorm(length(x), 0, sqrt(walk_q * dt)))
  drift <- c(0.1, -0.2)[findInterval(walk_days, cov$time)]
  closed <- state_space_model(init = given$init, log_density = given$log_density,
                              transition = function(x, t) x + drift[[t]] * gaps[[t]] + rnorm(length(x), 0, sqrt(walk_q * gaps[[t]])))
  together <- list(
    filter = function(m, ...) particle_filter(d, m, n = 50, times = "day", progress = FALSE, ...)[c("loglik_steps", "particles")],
    pmmh = function(m, ...) pmmh(d, function(theta) m, function(theta) dnorm(theta[["a"]], log = TRUE), c(a = 0),
                                 n = 30, iterations = 3, rw_sd = c(a = 1), times = "day", progress = FALSE, ...)$chains,
    mif = function(m, ...) mif(d, function(theta) m, c(a = 0), rw_sd = c(a = 1), n = 30, iterations = 2,
                               times = "day", progress = FALSE, ...)$chains,
    pgibbs = function(m, ...) pgibbs(d, function(theta) m, function(theta, x, y) theta, c(a = 0), n = 10,
                                     iterations = 3, ancestor_sampling = FALSE, times = "day", progress = FALSE,
                                     ...)$chains)
  for (kind in names(together)) {
    set.seed(3)
    a <- quietly(together[[kind]](both, covariates = cov))
    set.seed(3)
    expect_identical(a, quietly(together[[kind]](closed)), info = paste("dt and covar:", kind))
  }
})

test_that("the filter of a walk that takes dt estimates the Kalman log-likelihood of its irregular times", {
  # The Kalman filter of x_t = x_{t-1} + N(0, q dt_t), y_t = x_t + N(0, r).
  m <- 0
  P <- 1
  exact <- 0
  for (t in seq_along(walk_y)) {
    if (t > 1) P <- P + walk_q * (walk_days[[t]] - walk_days[[t - 1]])
    S <- P + walk_r
    exact <- exact + dnorm(walk_y[[t]], m, sqrt(S), log = TRUE)
    K <- P / S
    m <- m + K * (walk_y[[t]] - m)
    P <- (1 - K) * P
  }
  set.seed(12)
  pf <- particle_filter(cbind(day = walk_days, y = walk_y), walk_model(), n = if (light) 2000 else 10000,
                        times = "day", runs = 4, progress = FALSE)
  ll <- logLik(pf)
  expect_lt(abs(as.numeric(ll) - exact), 4 * attr(ll, "se") + 0.01)
})

test_that("dt is refused where a part is called at one time, and past uneven times in predict()", {
  rw <- walk_model()
  cases <- list(
    list(init = function(n, dt) rnorm(n), "'init' takes an argument 'dt'"),
    list(log_density = function(y_t, x, t, dt) rep(0, length(x)), "'log_density' takes an argument 'dt'"),
    list(observe = function(x, t, dt) x, "'observe' takes an argument 'dt'"))
  for (case in cases) {
    parts <- utils::modifyList(unclass(rw)[c("init", "transition", "log_density")], case[1])
    expect_error(do.call(state_space_model, parts), case[[2]], class = "tavrin_argument_error", info = case[[2]])
  }
  expect_error(particle_filter(walk_y, init = function(n, dt) rnorm(n), rw$transition, rw$log_density, n = 5),
               "particle_filter\\(\\): 'init' takes an argument 'dt'")

  set.seed(1)
  uneven <- particle_filter(data.frame(time = walk_days, y = walk_y), rw, n = 20, progress = FALSE)
  expect_error(predict(uneven, h = 2), "transition takes 'dt', and the filter's times are not evenly spaced",
               class = "tavrin_argument_error")
  # at evenly spaced times, predict() gives dt the spacing
  even <- data.frame(time = seq(0, by = 2.5, length.out = 20), y = walk_y)
  set.seed(1)
  a <- predict(particle_filter(even, rw, n = 20, progress = FALSE), h = 3)
  set.seed(1)
  b <- predict(particle_filter(even, walk_model(rep(2.5, 23)), n = 20, progress = FALSE), h = 3)
  expect_identical(a, b)
})
