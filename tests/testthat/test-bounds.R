# Bounded parameters: the scale each moves on, its way back, and the
# Jacobian that keeps a chain's law on the natural scale.

test_that("every kind of bound maps to an unbounded scale and back, with the Jacobian of the map", {
  b <- tavrin:::parameter_bounds(c(s = 0, rho = -1), c(rho = 1, cap = 5), c("m", "s", "rho", "cap"), "pmmh")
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
    list(quote(tavrin:::parameter_bounds(c(0, 1), NULL, names, "mif")), "mif(): 'lower' must be a named numeric vector of bounds, one per parameter it bounds, not one without names"),
    list(quote(tavrin:::parameter_bounds(c(c = 0), NULL, names, "mif")), "mif(): 'lower' names 'c', which is not a parameter; the parameters are a, b"),
    list(quote(tavrin:::parameter_bounds(c(a = 1), c(a = 1), names, "mif")), "mif(): the bounds of 'a' leave no room: lower 1, upper 1"),
    list(quote(tavrin:::parameter_bounds(NULL, c(b = "x"), names, "mif")), "mif(): 'upper' must be a named numeric vector of bounds, one per parameter it bounds, not a character vector"),
    list(quote(tavrin:::check_within(c(a = 0, b = 2), tavrin:::parameter_bounds(c(a = 0), NULL, names, "pmmh"), "pmmh", "start")),
         "pmmh(): start has a = 0, outside its bounds (0, Inf); it must lie strictly inside them"),
    list(quote(tavrin:::check_within(rbind(c(a = 1, b = 0), c(a = 1, b = 9)), tavrin:::parameter_bounds(NULL, c(b = 5), names, "mif"), "mif", "start")),
         "mif(): start[2, ] has b = 9, outside its bounds (-Inf, 5)"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
})
