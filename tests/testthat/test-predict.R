test_that("predict() gives the Kalman forecasts of the Nile's level and flow within Monte Carlo error", {
  set.seed(5)
  n <- if (light) 500 else 4000
  pf <- quietly(particle_filter(datasets::Nile, nile_observed, n = n, progress = FALSE))
  fc <- predict(pf, h = 5, level = 0.9)
  exact <- kalman_filter(nile$y, 1, 1, nile$q, nile$r, 1120, 100^2, h = 5)$forecast
  ess <- 1 / sum(exp(2 * pf$log_weights))
  for (what in c("state", "observation")) {
    got <- fc[fc$component == what, ]
    expect_identical(got$h, 1:5)
    expect_identical(got$time, 1970 + 1:5)
    m <- if (what == "state") exact$mean else exact$obs_mean
    s <- sqrt(if (what == "state") exact$var else exact$obs_var)
    # the filter's own error at T adds to the forecast's draw: 5 of its se
    expect_true(all(abs(got$mean - m) < 5 * s / sqrt(ess)), label = what)
    expect_true(all(abs(got$sd / s - 1) < 5 / sqrt(2 * ess)), label = what)
    expect_true(all(abs(got$lower - qnorm(0.05, m, s)) < 12 * s / sqrt(ess)), label = what)
    expect_true(all(abs(got$upper - qnorm(0.95, m, s)) < 12 * s / sqrt(ess)), label = what)
  }
})

test_that("predict() weighs the final particles, names the components, and draws the same under a seed", {
  # Two particles of weights 0.9 and 0.1 that do not move: the weighted
  # figures are known exactly.
  still <- state_space_model(init = function(n) cbind(a = c(0, 10)[seq_len(n)], b = 1),
                             transition = function(x, t) x,
                             log_density = function(y_t, x, t) log(c(0.9, 0.1)))
  pf <- particle_filter(1, still, n = 2, threshold = 0, progress = FALSE)
  fc <- predict(pf, h = 2, level = 0.5)
  expect_identical(fc$component, rep(c("state.a", "state.b"), 2))
  expect_identical(fc$t, c(2L, 2L, 3L, 3L))
  expect_equal(fc$mean[1:2], c(1, 1))
  expect_equal(fc$sd[1:2], c(3, 0))
  expect_identical(c(fc$lower[[1]], fc$upper[[1]]), c(0, 0))
  expect_identical(predict(pf, level = 0.95)$upper[[1]], 10)

  set.seed(2)
  pf <- particle_filter(nile$y[1:5], nile_observed, n = 50, progress = FALSE)
  set.seed(9)
  a <- predict(pf, h = 2)
  set.seed(9)
  expect_identical(predict(pf, h = 2), a)
})

test_that("predict() names what is wrong: its arguments, a collapsed filter, the model's faults", {
  set.seed(1)
  pf <- particle_filter(nile$y[1:5], nile_observed, n = 20, progress = FALSE)
  expect_error(predict(pf, h = 0), "'h'", class = "tavrin_argument_error")
  expect_error(predict(pf, level = 1), "'level' must be a number between 0 and 1", class = "tavrin_argument_error")
  expect_error(predict(pf, 2, 0.5, 3), class = "tavrin_argument_error")
  bad <- pf
  bad$model <- state_space_model(init = nile$init, transition = function(x, t) if (t == 7) stop("boom") else x,
                                 log_density = nile$log_density)
  expect_error(predict(bad, h = 3), "transition\\(\\) failed at t = 7: boom", class = "tavrin_run_error")
  dead <- quietly(suppressWarnings(particle_filter(1:3, function(n) rnorm(n), function(x, t) x,
                                                   function(y_t, x, t) rep(-Inf, length(x)), n = 5, progress = FALSE),
                                   classes = "tavrin_collapse"))
  expect_error(predict(dead), "collapsed", class = "tavrin_argument_error")
})
