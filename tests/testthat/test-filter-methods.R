# print() and plot() of filters: what they say of a filter that collapsed,
# when the data are drawn on the state's axis, the ESS panel of a long
# series, and which run plot() of runs draws.

# A local-level model: y measures the state on its own scale.
level_filter <- function(nT, n = 50, log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE), ...) {
  set.seed(1)
  y <- cumsum(rnorm(nT)) + rnorm(nT)
  particle_filter(y, function(n) rnorm(n, 0, 3), function(x, t) x + rnorm(length(x)), log_density, n = n, ...)
}

# Stochastic volatility on the DAX's 1859 daily returns, in percent: the
# returns do not measure the log-volatility x on its axis.
dax_filter <- local({
  fit <- NULL
  function() {
    if (is.null(fit)) {
      y <- 100 * diff(log(as.numeric(datasets::EuStockMarkets[, "DAX"])))
      set.seed(1)
      fit <<- quietly(particle_filter(y, function(n) rnorm(n, 0, 1), function(x, t) 0.98 * x + rnorm(length(x), 0, 0.2),
                                      function(y_t, x, t) dnorm(y_t, 0, exp(x / 2), log = TRUE), n = 100))
    }
    fit
  }
})

test_that("print() of a filter that collapsed counts the times it filtered and the history it kept", {
  collapse_at <- function(at) function(y_t, x, t) if (t == at) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  for (at in c(1L, 6L, NA)) {
    if (is.na(at)) pf <- level_filter(10, n = 20, threshold = 1, history = TRUE)
    else expect_warning(pf <- level_filter(10, n = 20, log_density = collapse_at(at), threshold = 1, history = TRUE),
                        sprintf("collapsed at t = %d", at))
    out <- capture.output(print(pf))
    filtered <- if (is.na(at)) 10L else at - 1L
    kept <- if (is.na(at)) 10L else at
    expect_identical(sum(!vapply(pf$history$particles, is.null, logical(1))), kept)
    resampled <- grep("^resampled at", out, value = TRUE)
    if (filtered == 0L) {
      expect_length(resampled, 0)
    } else {
      expect_match(resampled, sprintf("^resampled at %d of %d times%s; ESS", sum(pf$resampled[1:filtered]), filtered,
                                      if (is.na(at)) "" else " before the collapse"))
    }
    expect_match(out, sprintf("^history kept: %d times?%s of 20 particles \\(", kept,
                              if (is.na(at)) "" else ", to the collapse,"), all = FALSE)
  }
})

# Whether the data were drawn as points, and the legend names them.
data_drawn <- function(d, y) {
  shown <- any(vapply(d$xy, function(xy) xy$type == "p" && identical(xy$y, as.numeric(y)), logical(1)))
  expect_identical("data" %in% d$strings, shown)
  shown
}

test_that("plot() draws the data on the state's axis when they measure the state, or as told", {
  level <- level_filter(30)
  dax <- dax_filter()
  cases <- list(
    list(fit = level, data = NULL, drawn = TRUE),
    list(fit = level, data = FALSE, drawn = FALSE),
    list(fit = dax, data = NULL, drawn = FALSE),
    list(fit = dax, data = TRUE, drawn = TRUE))
  for (case in cases) {
    d <- drawn(case$fit, data = case$data)
    expect_identical(data_drawn(d, case$fit$y), case$drawn,
                     label = sprintf("%d times, data = %s", length(case$fit$y), deparse(case$data)))
    expect_true(all(c("filtered mean", "mean +/- 2 sd") %in% d$strings))
  }
  for (bad in list(NA, "yes", c(TRUE, FALSE), 1))
    expect_error(plot(level, data = bad), "plot(): 'data' must be TRUE or FALSE", fixed = TRUE)
  set.seed(2)
  two <- particle_filter(matrix(rnorm(20), 10), function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                         function(y_t, x, t) dnorm(y_t[1], x, log = TRUE), n = 20)
  expect_false(data_drawn(drawn(two), two$y))
  expect_error(plot(two, data = TRUE), "plot(): 'data' can be TRUE only for observations of one number per time, not a 10 x 2 matrix",
               fixed = TRUE)
})

test_that("plot() draws the ESS as bars up to 200 times and as a line with ticks beyond", {
  for (nT in c(200L, 201L)) {
    pf <- quietly(level_filter(nT, n = 20))
    d <- drawn(pf)
    ess <- Filter(function(xy) identical(xy$y, pf$ess), d$xy)
    expect_length(ess, 1)
    expect_identical(ess[[1]]$type, if (nT <= 200L) "h" else "l", label = sprintf("%d times", nT))
    expect_identical("resampled (ticks)" %in% d$strings, nT > 200L)
  }
  d <- drawn(dax_filter())
  expect_true(any(vapply(d$xy, function(xy) xy$type == "l" && identical(xy$y, dax_filter()$ess), logical(1))))
})

test_that("plot() of runs draws the run asked for and says which", {
  set.seed(3)
  y <- cumsum(rnorm(15))
  runs <- particle_filter(y, function(n) rnorm(n, 0, 3), function(x, t) x + rnorm(length(x)),
                          function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 30, runs = 3)
  for (run in list(NULL, 2)) {
    d <- if (is.null(run)) drawn(runs) else drawn(runs, run = run)
    k <- if (is.null(run)) 1L else run
    expect_true(sprintf("Particle filter, run %d of 3: filtered mean +/- 2 sd (n = 30)", k) %in% d$strings)
    means <- Filter(function(xy) xy$type == "l", d$xy)
    expect_identical(means[[1]]$y, runs[[k]]$mean)
  }
  expect_identical(drawn(runs, run = 3, data = FALSE)$xy, drawn(runs[[3]], data = FALSE)$xy)
  expect_error(plot(runs, run = 4), "plot(): 'run' must be a run from 1 to 3, not 4", fixed = TRUE)
  expect_error(plot(runs, run = 0), "plot(): 'run' must be a single whole number from 1", fixed = TRUE)
  expect_error(plot(runs[0]), "plot(): no runs: the selection of runs is empty", fixed = TRUE)
})
