# Bounded parameters: the scale each moves on, its way back, and the
# Jacobian that keeps a chain's law on the natural scale.

test_that("every kind of bound maps to an unbounded scale and back, with the Jacobian of the map", {
  b <- tavrin:::parameter_bounds(c(s = 0, rho = -1), c(rho = 1, cap = 5), c("m", "s", "rho", "cap"))
  theta <- c(m = -3.2, s = 0.7, rho = 0.95, cap = 4.999)
  z <- tavrin:::to_unbounded(theta, b)
  expect_equal(tavrin:::to_bounded(z, b), theta, tolerance = 1e-12)
  expect_identical(z[["m"]], theta[["m"]])
  # Any z gives a value strictly inside the bounds, also far out.
  far <- tavrin:::to_bounded(c(m = 50, s = -30, rho = 30, cap = -30), b)
  expect_true(far[["s"]] > 0 && far[["rho"]] < 1 && far[["cap"]] < 5)
  far <- tavrin:::to_bounded(c(m = 50, s = -30, rho = -30, cap = -30), b)
  expect_true(far[["rho"]] > -1)
  # The Jacobian is the product of the derivatives, numerically.
  h <- 1e-6
  numeric_jacobian <- sum(vapply(names(z), function(p) {
    up <- z; up[[p]] <- up[[p]] + h
    down <- z; down[[p]] <- down[[p]] - h
    log(abs(tavrin:::to_bounded(up, b)[[p]] - tavrin:::to_bounded(down, b)[[p]]) / (2 * h))
  }, numeric(1)))
  expect_equal(tavrin:::log_jacobian(z, b), numeric_jacobian, tolerance = 1e-6)
  # A matrix of points, a row each, maps column by column.
  m <- rbind(theta, theta * c(1, 2, 0.5, 0.9))
  expect_equal(tavrin:::to_bounded(tavrin:::to_unbounded(m, b), b), m, tolerance = 1e-12)
})

test_that("bad bounds and points outside them are refused, naming them", {
  names <- c("a", "b")
  cases <- list(
    list(quote(tavrin:::with_caller("mif", tavrin:::parameter_bounds(c(0, 1), NULL, names))), "mif(): 'lower' must be a named numeric vector of bounds, one per parameter it bounds, not one without names"),
    list(quote(tavrin:::with_caller("mif", tavrin:::parameter_bounds(c(c = 0), NULL, names))), "mif(): 'lower' names 'c', which is not a parameter; the parameters are a, b"),
    list(quote(tavrin:::with_caller("pmmh", tavrin:::parameter_bounds(NULL, c(c = 1, d = 2), names))),
         "pmmh(): 'upper' names 'c', 'd', which are not parameters; the parameters are a, b"),
    list(quote(tavrin:::with_caller("mif", tavrin:::parameter_bounds(c(a = 1), c(a = 1), names))), "mif(): the bounds of 'a' leave no room: lower 1, upper 1"),
    list(quote(tavrin:::with_caller("mif", tavrin:::parameter_bounds(NULL, c(b = "x"), names))), "mif(): 'upper' must be a named numeric vector of bounds, one per parameter it bounds, not a character vector"),
    list(quote(tavrin:::with_caller("pmmh", tavrin:::check_within(c(a = 0, b = 2), tavrin:::parameter_bounds(c(a = 0), NULL, names), "start"))),
         "pmmh(): start has a = 0, outside its bounds (0, Inf); it must lie strictly inside them"),
    list(quote(tavrin:::with_caller("mif", tavrin:::check_within(rbind(c(a = 1, b = 0), c(a = 1, b = 9)), tavrin:::parameter_bounds(NULL, c(b = 5), names), "start"))),
         "mif(): start[2, ] has b = 9, outside its bounds (-Inf, 5)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
})

test_that("a name given twice in a bound is refused", {
  for (arg in c("lower", "upper")) {
    bounds <- list(lower = NULL, upper = NULL)
    bounds[[arg]] <- c(a = 0, a = 1)
    expect_error(tavrin:::with_caller("pmmh", tavrin:::parameter_bounds(bounds$lower, bounds$upper, c("a", "b"))),
                 sprintf("pmmh(): '%s' must be a named numeric vector of bounds, one per parameter it bounds", arg),
                 fixed = TRUE, label = arg)
  }
})

# A parameter a thousandth from its one bound, walked by steps of 0.01 on
# its log distance from it (pmmh() widens its steps in the warmup): every
# value the model sees keeps within a factor 5 of that distance.  Walked
# on theta itself, the steps would leave the bound ten times as far behind
# or cross it; the log distance itself (-6.9) is far outside.
test_that("one-sided bounds, a lower or an upper alone, hold in pmmh() and mif()", {
  y <- c(0.3, -0.2, 1.1, 0.8, 0.5)
  cases <- list(list(lower = c(a = 1), upper = NULL, start = 1.001),
                list(lower = NULL, upper = c(a = 1), start = 0.999))
  for (case in cases) {
    seen <- new.env()
    seen$a <- numeric(0)
    family <- function(theta) {
      seen$a <- c(seen$a, theta[["a"]])
      list(init = function(n) rnorm(n),
           transition = function(x, t) 0.9 * x + rnorm(length(x), 0, 0.5),
           log_density = function(y_t, x, t) dnorm(y_t, x + 0.01 * (theta[["a"]] - 1), 0.5, log = TRUE))
    }
    distance <- function(a) if (is.null(case$upper)) a - 1 else 1 - a
    label <- if (is.null(case$upper)) "lower" else "upper"
    set.seed(2)
    fit <- pmmh(y, family, function(theta) 0, start = c(a = case$start), n = 10, iterations = 60, rw_sd = c(a = 0.01),
                lower = case$lower, upper = case$upper, progress = FALSE)
    expect_gt(length(unique(fit$chains[[1]][, "a"])), 10)
    ratio <- distance(seen$a) / 0.001
    expect_true(all(ratio > 0.2 & ratio < 5), label = paste("pmmh", label, format(range(seen$a), digits = 8)))
    seen$a <- numeric(0)
    set.seed(2)
    fit <- mif(y, family, start = c(a = case$start), rw_sd = c(a = 0.01), n = 20, iterations = 3,
               lower = case$lower, upper = case$upper, progress = FALSE)
    ratio <- distance(seen$a) / 0.001
    expect_gt(length(unique(seen$a)), 10)
    expect_true(all(ratio > 0.2 & ratio < 5), label = paste("mif", label, format(range(seen$a), digits = 8)))
    expect_true(all(distance(coef(fit)) > 0), label = paste("mif", label))
  }
})
