# choose_n() and the interval of the sd of loglik: filters that collapse at
# some runs, and the interval against its textbook figures.

# A filter that collapses at t = 1 unless some particle lies above 1.5,
# which a particle of N(0, 1) does with probability 0.067: at 10
# particles about half the filters collapse, at 160 about 1 in 60000.
sometimes_collapsing <- function(theta) list(
  init = function(n) rnorm(n, theta[["mu"]]),
  transition = function(x, t) x + rnorm(length(x), 0, 0.1),
  log_density = function(y_t, x, t) if (t == 1) ifelse(x > 1.5, 0, -Inf) else dnorm(y_t, x, 1, log = TRUE))
collapse_y <- c(0, 0.2, 0.1)

test_that("choose_n() doubles n while some of the runs collapse, and measures the sd only where none does", {
  set.seed(4)
  ll <- suppressWarnings(tavrin:::logliks_at(sometimes_collapsing, c(mu = 0), 10L, 10L, y = collapse_y, method = "systematic"),
                         classes = "tavrin_collapse")
  # The fixture: at 10 particles, some runs collapse but not all.
  expect_true(any(ll == -Inf) && any(ll > -Inf))
  set.seed(4)
  chosen <- suppressWarnings(choose_n(collapse_y, sometimes_collapsing, c(mu = 0), n = 10, runs = 10, tries = 0),
                             classes = "tavrin_collapse")
  first <- chosen$tried$n[[1]]
  expect_gt(first, 10L)
  expect_true(log2(first / 10) == round(log2(first / 10)), label = first)
  expect_true(all(is.finite(unlist(chosen$tried[c("sd", "lower", "upper")]))))
})

test_that("the 95 % interval of the sd of 10 values is the chi-squared one of 9 degrees of freedom", {
  # sd 1 exactly: the interval is the textbook multipliers of an sd of 10
  # normal values, sqrt(9 / 19.0228) and sqrt(9 / 2.70039).
  x <- c(-1.5, -1, -0.6, -0.3, 0, 0, 0.3, 0.6, 1, 1.5)
  x <- x / sd(x)
  expect_equal(tavrin:::sd_interval(x), c(0.68786, 1.82561), tolerance = 1e-4)
  expect_equal(tavrin:::sd_interval(2 * x[1:5]), 2 * sd(x[1:5]) * c(0.59914, 2.87348), tolerance = 1e-4)
})

test_that("summary() of a fit where some of its filters collapse gives no interval of the sd, and says they collapsed", {
  set.seed(6)
  fit <- pmmh(collapse_y, sometimes_collapsing, function(theta) dnorm(theta[["mu"]], 0, 0.1, log = TRUE),
              start = c(mu = 0.5), n = 10, iterations = 20, rw_sd = c(mu = 0.01), progress = FALSE)
  set.seed(7)
  ll <- suppressWarnings(tavrin:::posterior_logliks(fit, colMeans(as.matrix(fit)), 20))
  expect_true(any(ll == -Inf) && any(ll > -Inf))
  set.seed(7)
  collapsed <- 0L
  s <- withCallingHandlers(quietly(summary(fit, runs = 20)), tavrin_collapse = function(w) {
    collapsed <<- collapsed + 1L
    invokeRestart("muffleWarning")
  })
  expect_identical(collapsed, sum(ll == -Inf))
  # NA, not the NaN of an sd of values with -Inf among them.
  expect_true(all(is.na(s$loglik_interval)) && !any(is.nan(s$loglik_interval)))
  expect_identical(s$loglik_sd, Inf)
  out <- capture.output(print(s))
  expect_match(out[length(out)], "over 20 filters: a filter collapsed there; more particles are needed")
})

test_that("the filters at a point of a fit run with the fit's threads, naming the function and the point when they fail", {
  y <- c(0.2, 0.4, 0.1)
  family <- function(theta) list(init = function(n) rnorm(n, theta[["mu"]]), transition = function(x, t) x + rnorm(length(x), 0, 0.3),
                                 log_density = function(y_t, x, t) dnorm(y_t, x, 0.5, log = TRUE))
  set.seed(1)
  p <- pmmh(y, family, function(theta) dnorm(theta[["mu"]], 0, 1, log = TRUE), c(mu = 0), n = 10, iterations = 10,
            warmup = 0, rw_sd = 0.3, progress = FALSE)
  m <- mif(y, family, c(mu = 0), rw_sd = c(mu = 0.1), n = 10, iterations = 2, progress = FALSE)
  expect_null(m$threads)
  expect_length(logLik(m, runs = 2), 1L)
  # A model in R has no threads: fits that carry them take them to their
  # filters, which refuse them.
  p$threads <- 2L
  m$threads <- 2L
  refused <- "failed: particle_filter\\(\\): 'threads' runs a model of cpp_model\\(\\) on parallel streams"
  cases <- list(
    list(quote(choose_n(p, runs = 10, tries = 0)), "^choose_n\\(\\): the particle filter at theta = \\(mu = .*\\) with n = 10 "),
    list(quote(summary(p, runs = 2)), "^summary\\(\\): the particle filter at the posterior mean \\(mu = .*\\) with n = 10 "),
    list(quote(logLik(m, runs = 2)), "^logLik\\(\\): the particle filter at the estimate of chain 1 \\(mu = .*\\) with n = 10 "),
    list(quote(as.data.frame(m, runs = 2)), "^logLik\\(\\): the particle filter at the estimate of chain 1 .* "))
  for (case in cases)
    expect_error(eval(case[[1]]), paste0(case[[2]], refused), class = "tavrin_argument_error", label = deparse(case[[1]]))
  # A failure of the user's code in the filters stays a run error, the
  # filter's error its parent.
  failing <- function(theta) { m <- family(theta); m$log_density <- function(y_t, x, t) stop("boom"); m }
  e <- expect_error(choose_n(y, failing, c(mu = 0), n = 10, runs = 10),
                    "^choose_n\\(\\): the particle filter at theta = \\(mu = 0\\) with n = 10 failed: .*boom", class = "tavrin_run_error")
  expect_s3_class(e$parent, "tavrin_run_error")
})
