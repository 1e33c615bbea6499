# The one check of the arguments of the R functions: numbers of every type
# and class count by their values, and every bad argument is refused with a
# message that names it.

test_that("other numbers count by their values, the same in every function", {
  # Integer weights, a matrix of weights, and numbers with a class of their
  # own give what the plain doubles give.  c(0L, 1L, 0L) adds up to exactly 1,
  # so it goes to the library as it is: as doubles, or the ids are garbage.
  plain <- c(0, 1, 0)
  others <- list(integer = c(0L, 1L, 0L), matrix = matrix(plain, 1), classed = structure(plain, class = "myweights"),
                 "integer with a class" = structure(c(0L, 1L, 0L), class = "myweights"))
  for (name in names(others)) {
    x <- others[[name]]
    for (m in methods) expect_identical(resample(x, 7, m), rep(2L, 7), label = paste(name, m))
    expect_identical(inverse_cdf(x, c(0, 0.5, 1)), c(1L, 2L, 2L), label = name)
    expect_identical(c(ess(x), cov2(x), entropy(x)), c(ess(plain), cov2(plain), entropy(plain)), label = name)
  }
  set.seed(3)
  a <- resample(c(2L, 1L, 5L), 20, "stratified")
  set.seed(3)
  expect_identical(a, resample(c(2, 1, 5), 20, "stratified"))

  # renormalize() keeps every attribute of w but a class.
  m <- matrix(c(1, 3, 2, 2), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(renormalize(m), m / 8)
  expect_identical(renormalize(structure(c(x = 1L, y = 3L), class = "myweights", note = "n")),
                   structure(c(x = 0.25, y = 0.75), note = "n"))
  expect_equal(renormalize(log(m), log = TRUE), m / 8, tolerance = 1e-15)
  expect_equal(ess(log(m), log = TRUE), ess(c(m)), tolerance = 1e-14)
  lw <- log(rexp(50)) - 700
  for (f in c("ess", "cov2", "entropy"))  # what a native filter computes from renormalize_R's weights
    expect_identical(get(f)(lw, log = TRUE), c_value(paste0(f, "_R"), c_renormalize(lw, TRUE)), label = f)
})

test_that("numbers with a class are read through the class's as.double(), not their storage", {
  # A class that stores tenths of its values, as bit64's integer64 stores
  # its numbers in the bits of a double.
  tenths <- function(x) structure(x * 10, class = "tenths")
  registerS3method("as.double", "tenths", function(x, ...) unclass(x) / 10, envir = globalenv())
  w <- tenths(c(1, 3, 0, 4))
  plain <- c(1, 3, 0, 4)
  expect_identical(renormalize(w), renormalize(plain))
  expect_identical(c(ess(w), cov2(w), entropy(w)), c(ess(plain), cov2(plain), entropy(plain)))
  expect_identical(renormalize(tenths(c(-1, 2)), log = TRUE), renormalize(c(-1, 2), log = TRUE))
  for (m in methods) {
    set.seed(2); a <- resample(w, tenths(5), m)
    set.seed(2); expect_identical(a, resample(plain, 5, m), label = m)
  }
  expect_identical(inverse_cdf(plain, tenths(c(0.2, 0.9))), inverse_cdf(plain, c(0.2, 0.9)))
  expect_error(resample(tenths(c(1, -1, 2))), "'w' has a negative weight at position 2 (-1)", fixed = TRUE)
  expect_error(resample(plain, tenths(2.5)), "'n' must be a single whole number from 0 to 2147483647, not 2.5",
               fixed = TRUE)
  expect_error(particle_filter(1:3, function(n) rnorm(n), function(x, t) x, function(y_t, x, t) -x^2,
                               n = tenths(0.5)), "'n' must be a single whole number from 1 to 2147483647, not 0.5",
               fixed = TRUE)
})

test_that("every bad argument is refused with a message that names it", {
  w <- c(0.2, 0.8)
  bad <- list(
    # the weights, in every function that takes them
    list(quote(resample("a")), "'w' must be a numeric vector, not character"),
    list(quote(resample(list(1, 2))), "'w' must be a numeric vector, not list"),
    list(quote(resample(factor(1:2))), "'w' must be a numeric vector, not factor"),
    list(quote(resample(TRUE)), "'w' must be a numeric vector, not logical"),
    list(quote(resample(numeric(0))), "'w' must hold at least one weight"),
    list(quote(resample(c(1, NA, 2))), "'w' has NA at position 2"),
    list(quote(resample(c(1, 2, NaN))), "'w' has NaN at position 3"),
    list(quote(resample(c(1, -0.5, -1))), "'w' has a negative weight at position 2 (-0.5)"),
    list(quote(resample(c(1, -0.5, 2))), "'w' has a negative weight at position 2 (-0.5)"),  # a sum in range
    list(quote(resample(c(1, 2, Inf))), "'w' has an infinite weight at position 3"),
    list(quote(resample(c(1, -Inf))), "'w' has a negative weight at position 2 (-Inf)"),
    list(quote(resample(c(0, 0, 0))), "'w' has no weight above 0"),
    list(quote(resample(c(0, NA), log = TRUE)), "'w' has NA at position 2"),
    list(quote(resample(c(NaN, 0), log = TRUE)), "'w' has NaN at position 1"),
    list(quote(resample(c(0, 1, Inf), log = TRUE)), "'w' has a log-weight of +Inf at position 3"),
    list(quote(resample(c(-Inf, -Inf), log = TRUE)), "'w' has no weight above 0: every log-weight is -Inf"),
    list(quote(inverse_cdf(c(1, NA), 0.5)), "'w' has NA at position 2"),
    list(quote(renormalize(c(0, -1))), "'w' has a negative weight at position 2 (-1)"),
    list(quote(renormalize(c(-1, -2))), "'w' has a negative weight at position 1 (-1)"),  # a negative sum
    list(quote(renormalize(c(1, NA))), "'w' has NA at position 2"),
    list(quote(renormalize(c(1, Inf))), "'w' has an infinite weight at position 2"),
    list(quote(renormalize(c(-1, 1))), "'w' has a negative weight at position 1 (-1)"),  # a zero sum
    list(quote(renormalize(c(0, 0))), "'w' has no weight above 0"),
    list(quote(renormalize(c(1, NaN, -1))), "'w' has NaN at position 2"),
    list(quote(ess(numeric(0))), "'w' must hold at least one weight"),
    list(quote(resample(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(renormalize(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(inverse_cdf(numeric(0), 0.5)), "'w' must hold at least one weight"),
    list(quote(cov2(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(entropy(numeric(0))), "'w' must hold at least one weight"),
    list(quote(cov2("a")), "'w' must be a numeric vector, not character"),
    list(quote(entropy(c(0, 0))), "'w' has no weight above 0"),
    list(quote(ess(c(0, Inf), log = TRUE)), "'w' has a log-weight of +Inf at position 2"),
    # the number of indices
    list(quote(resample(w, -1)), "'n' must be a single whole number from 0 to 2147483647, not -1"),
    list(quote(resample(w, 1.5)), "'n' must be a single whole number from 0 to 2147483647, not 1.5"),
    list(quote(resample(w, NA_real_)), "not NA"),
    list(quote(resample(w, NA)), "'n' must be a single whole number from 0 to 2147483647, not NA"),
    list(quote(resample(w, c(2, 3))), "'n' must be a single whole number from 0 to 2147483647, not 2 values"),
    list(quote(resample(w, "3")), "'n' must be a single whole number from 0 to 2147483647, not a character vector"),
    list(quote(resample(w, NULL)), "'n' must be a single whole number from 0 to 2147483647, not NULL"),
    list(quote(resample(w, 2^31)), "not 2147483648"),
    list(quote(resample(w, Inf)), "not Inf"),
    # the method
    list(quote(resample(w, method = "foo")), "'method' must be one of \"stratified\", \"multinomial\", \"systematic\", \"residual-stratified\", \"residual-multinomial\", \"residual-systematic\"; not \"foo\""),
    list(quote(resample(w, method = "residual")), "'method' \"residual\" is ambiguous: it abbreviates \"residual-stratified\", \"residual-multinomial\", \"residual-systematic\""),
    list(quote(resample(w, method = "res")), "'method' \"res\" is ambiguous"),
    list(quote(resample(w, 0, method = "foo")), "'method' must be one of"),  # n = 0 still checks the method
    list(quote(resample(w, 3.0000000000000004)), "not 3.0000000000000004"),
    list(quote(resample(w, method = "")), "not \"\""),
    list(quote(resample(w, method = 3)), "'method' must be one of"),
    list(quote(resample(w, method = NA_character_)), "'method' must be one of"),
    list(quote(resample(w, method = c("systematic", "stratified"))), "'method' must be one of"),
    # the log flag
    list(quote(resample(w, log = NA)), "'log' must be TRUE or FALSE"),
    list(quote(renormalize(w, log = "yes")), "'log' must be TRUE or FALSE"),
    list(quote(ess(w, log = c(TRUE, TRUE))), "'log' must be TRUE or FALSE"),
    list(quote(entropy(w, log = 1)), "'log' must be TRUE or FALSE"),
    # the points
    list(quote(inverse_cdf(w, c(0.5, NA))), "'u' has NA at position 2; points must lie in [0, 1]"),
    list(quote(inverse_cdf(w, c(0.5, NaN))), "'u' has NaN at position 2"),
    list(quote(inverse_cdf(w, c(0.2, -0.1))), "'u' has -0.1 at position 2"),
    list(quote(inverse_cdf(w, c(0, 1, 1.5))), "'u' has 1.5 at position 3"),
    list(quote(inverse_cdf(w, "a")), "'u' must be a numeric vector, not character"))
  for (case in bad)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))

  # Numbers whose class says they are not numbers are refused by every
  # function, for every n and with log = TRUE too.
  calls <- list(resample = function(x) resample(x), "resample, n = 0" = function(x) resample(x, 0),
                "resample, log" = function(x) resample(x, log = TRUE),
                inverse_cdf = function(x) inverse_cdf(x, 0.5), renormalize = function(x) renormalize(x),
                ess = function(x) ess(x), "ess, log" = function(x) ess(x, log = TRUE), cov2 = function(x) cov2(x),
                entropy = function(x) entropy(x), "entropy, log" = function(x) entropy(x, log = TRUE))
  classed <- list(difftime = as.difftime(c(1, 3), units = "secs"), Date = as.Date("2020-01-01") + c(1, 3),
                  POSIXct = as.POSIXct(c(1, 3), origin = "1970-01-01", tz = "UTC"), factor = factor(c(1, 3)))
  for (f in names(calls)) for (cl in names(classed))
    expect_error(calls[[f]](classed[[cl]]), sprintf("'w' must be a numeric vector, not %s", cl), fixed = TRUE,
                 label = paste(f, cl))
  expect_error(inverse_cdf(c(1, 3), as.difftime(0.5, units = "secs")), "'u' must be a numeric vector, not difftime",
               fixed = TRUE)

  # Vectors longer than a 32-bit count: the length check, with a number.
  expect_error(tavrin:::check_length(2^31, "w"), "'w' has 2147483648 elements; a 32-bit count holds at most 2147483647", fixed = TRUE)
  expect_identical(tavrin:::check_length(.Machine$integer.max, "u"), .Machine$integer.max)
})

test_that("a message names the function called while its checks run, and no function in the user's code or after the call", {
  y <- c(0.2, 0.4, 0.1)
  family <- function(theta) list(init = function(n) rnorm(n, theta[["mu"]]), transition = function(x, t) x + rnorm(length(x), 0, 0.3),
                                 log_density = function(y_t, x, t) dnorm(y_t, x, 0.5, log = TRUE))
  prior <- function(theta) dnorm(theta[["mu"]], 0, 1, log = TRUE)
  # The user's code calls resample() wrongly, at the start (in the checks)
  # or at the first proposal (in the chain): the message of resample() is
  # its own, inside that of pmmh().
  wrong <- function(theta) if (theta[["mu"]] == 0) resample(c(0.5, 0.5), -1) else family(theta)
  at_start <- function(theta) wrong(c(mu = theta[["mu"]] * 0))
  own <- "'n' must be a single whole number from 0 to 2147483647, not -1"
  cases <- list(
    list(quote(pmmh(y, at_start, prior, c(mu = 0), n = 5, iterations = 2, progress = FALSE)),
         paste0("^pmmh\\(\\): 'model' failed in model\\(start\\): ", own)),
    list(quote(pmmh(y, function(theta) if (theta[["mu"]] != 1) resample(c(0.5, 0.5), -1) else family(theta), prior,
                    c(mu = 1), n = 5, iterations = 2, progress = FALSE)),
         paste0("^pmmh\\(\\): model failed at iteration 1, theta = \\(mu = .*\\): ", own, " \\(chain 1\\)$")),
    list(quote(mif(y, function(theta) resample(c(0.5, 0.5), -1), c(mu = 0), rw_sd = c(mu = 0.1), n = 5, iterations = 2)),
         paste0("^mif\\(\\): 'model' failed at start with theta's parameters as vectors of 5 values, one per particle: ", own)))
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], label = deparse(case[[1]])[[1]])
    # After the call, whatever it did, no function is calling.
    expect_null(tavrin:::who())
    expect_error(resample(c(0.5, 0.5), -1), paste0("^", own, "$"))
  }
  expect_error(pmmh(y, family, prior, c(mu = 0), iterations = 0), "^pmmh\\(\\): 'iterations' must be")
  expect_null(tavrin:::who())
})
