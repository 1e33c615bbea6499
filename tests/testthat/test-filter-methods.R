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

test_that("plot() draws the data as points of a full symbol's size, against the filter's times", {
  level <- level_filter(30)
  # The data's points, and the legend's symbol of them.
  points <- Filter(function(xy) xy$type == "p", drawn(level)$xy)
  expect_length(points, 2)
  for (p in points) expect_gte(min(p$cex), 1)
  # Observations with a column of times: the flows against their years.
  set.seed(1)
  flows <- as.numeric(datasets::Nile)[1:40]
  pf <- particle_filter(data.frame(time = 1871:1910, flow = flows), function(n) rnorm(n, 1120, 170),
                        function(x, t) x + rnorm(length(x), 0, 38), function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE),
                        n = 50)
  d <- drawn(pf)
  expect_true(data_drawn(d, flows))
  expect_true(any(vapply(d$xy, function(xy) identical(xy$x, as.numeric(1871:1910)) && identical(xy$y, flows),
                         logical(1))))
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

test_that("summary() of a filter gives its figures and prints them; logLik() and summary() refuse other arguments", {
  pf <- level_filter(30, n = 50)
  s <- summary(pf)
  expect_s3_class(s, "summary.tavrin_filter")
  low <- which.min(pf$ess)
  expect_identical(s[c("loglik", "n", "times", "method", "threshold", "resamplings", "min_ess", "min_ess_time", "mean_ess")],
                   list(loglik = pf$loglik, n = 50L, times = 30L, method = "systematic", threshold = 0.5,
                        resamplings = sum(pf$resampled), min_ess = pf$ess[[low]], min_ess_time = low,
                        mean_ess = mean(pf$ess)))
  expect_identical(s$collapsed_at, NA_real_)
  out <- capture.output(print(s))
  expect_identical(out[1:3], c(capture.output(print(pf))[1:2], sprintf("resamplings: %d", sum(pf$resampled))))
  expect_match(out[4], sprintf("^ESS: min %s at time %d, mean ", format(pf$ess[[low]], digits = 4), low))
  # The time of the smallest ESS and of a collapse are on the filter's times.
  set.seed(2)
  gone <- function(y_t, x, t) if (t == 6) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  timed <- suppressWarnings(particle_filter(data.frame(time = 2001:2010, y = rnorm(10)), function(n) rnorm(n),
                                            function(x, t) x + rnorm(length(x)), gone, n = 20),
                            classes = "tavrin_collapse")
  s <- summary(timed)
  expect_identical(s$collapsed_at, 2006)
  expect_identical(s$min_ess_time, 2000 + which.min(timed$ess))
  expect_identical(s$mean_ess, mean(timed$ess[1:5]))
  expect_match(capture.output(print(s)), "^collapsed at time 2006$", all = FALSE)
  set.seed(3)
  runs <- particle_filter(1:4, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                          function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 20, runs = 2)
  cases <- list(
    list(quote(logLik(pf, bogus = 1)), "logLik(): unknown argument 'bogus'"),
    list(quote(logLik(runs, 2)), "logLik(): unknown argument #1"),
    list(quote(summary(pf, digits = 3)), "summary(): unknown argument 'digits'"),
    list(quote(summary(runs, a = 1, 2)), "summary(): unknown arguments 'a', #2"))
  for (case in cases)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, class = "tavrin_argument_error", label = case[[2]])
})

# The Nile's local level from a proper start, so that the eves do not
# collapse at the first time.
nile_proper <- state_space_model(init = function(n) rnorm(n, 1120, 100), transition = nile$transition,
                                 log_density = nile$log_density)

test_that("the eves are the first-time ancestors, through update() too, and the se is missing where they say nothing", {
  trace_eves <- function(h) {
    e <- h$final_ancestors
    for (t in rev(seq_len(nrow(h$ancestors)))[-nrow(h$ancestors)]) e <- h$ancestors[t, e]
    e
  }
  set.seed(3)
  pf <- particle_filter(nile$y[1:15], nile_proper, n = 30, history = TRUE, progress = FALSE)
  expect_identical(pf$eves, trace_eves(pf$history))
  pf2 <- update(pf, nile$y[16:25], progress = FALSE)
  expect_identical(pf2$eves, trace_eves(pf2$history))
  expect_true(is.finite(attr(logLik(pf2), "se")) && attr(logLik(pf2), "se") > 0)
  # keeping the history changes neither the draws nor the se
  set.seed(3)
  plain <- particle_filter(nile$y[1:15], nile_proper, n = 30, progress = FALSE)
  expect_identical(plain$loglik_se, pf$loglik_se)

  # Exact observations of a random walk: every resampling keeps the one
  # particle nearest y_t, and the population soon has one eve.
  narrow <- state_space_model(init = function(n) rnorm(n), transition = function(x, t) x + rnorm(length(x)),
                              log_density = function(y_t, x, t) dnorm(y_t, x, 1e-3, log = TRUE))
  set.seed(1)
  one <- quietly(particle_filter(cumsum(rnorm(10)), narrow, n = 20, progress = FALSE))
  expect_length(unique(one$eves), 1L)
  expect_identical(attr(logLik(one), "se"), NA_real_)
  expect_output(print(one), "se NA: every particle descends from one")
  one$eves <- one$loglik_se <- NULL  # as a model built on an older tavrin gives it
  expect_output(print(one), "se not tracked: this filter kept no eves")
  single <- particle_filter(1:3, narrow, n = 1, progress = FALSE)
  expect_identical(attr(logLik(single), "se"), NA_real_)
})

test_that("the one-run se matches the spread of the log-likelihood over filters, and runs carry the jackknife se", {
  skip_if(light, "300 filters")
  y <- nile$y[1:20]
  for (case in list(list(method = "multinomial", threshold = 1, n = 100),
                    list(method = "systematic", threshold = 0.5, n = 50))) {
    set.seed(11)
    fits <- replicate(300, {
      pf <- quietly(particle_filter(y, nile_proper, n = case$n, method = case$method, threshold = case$threshold,
                                    progress = FALSE))
      c(pf$loglik, attr(logLik(pf), "se"))
    })
    expect_false(anyNA(fits[2, ]))
    expect_equal(sqrt(mean(fits[2, ]^2)), sd(fits[1, ]), tolerance = 0.2, label = case$method)
  }
})

test_that("logLik() of runs has the jackknife se of the log of the mean likelihood, and prints it", {
  set.seed(2)
  runs <- particle_filter(nile$y[1:10], nile_proper, n = 20, runs = 3, progress = FALSE)
  l <- vapply(runs, `[[`, numeric(1), "loglik")
  lme <- function(v) log(mean(exp(v)))
  jack <- c(lme(l[-1]), lme(l[-2]), lme(l[-3]))
  ll <- logLik(runs)
  expect_equal(as.numeric(ll), lme(l))
  expect_equal(attr(ll, "se"), sqrt(2 / 3 * sum((jack - mean(jack))^2)))
  expect_output(print(runs), sprintf("(se %.3f)", attr(ll, "se")), fixed = TRUE)
  expect_identical(attr(logLik(runs[1]), "se"), NA_real_)
})
