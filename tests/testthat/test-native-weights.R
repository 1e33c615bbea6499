test_that("renormalize_R scales linear and log weights in place", {
  norm <- function(w, log_scale) native("renormalize_R", as.double(w), length(w), as.integer(log_scale), NAOK = TRUE)[[1]]
  expect_identical(norm(c(1, 3), 0), c(0.25, 0.75))
  expect_identical(norm(2, 0), 1)
  expect_identical(norm(c(1000, 1000), 1), c(0.5, 0.5))
  expect_identical(norm(c(-1000, 0), 1), c(0, 1))
  expect_identical(norm(c(-Inf, 0), 1), c(0, 1))
  expect_true(all(is.nan(norm(c(Inf, 0), 1))))
  expect_identical(norm(-123.4, 1), 1)
  expect_true(all(is.nan(norm(c(0, 0), 0))))
  expect_identical(norm(log(c(1, 3)), 2), norm(log(c(1, 3)), 1))
  expect_identical(native("renormalize_R", 5, 0L, 1L)[[1]], 5)
})

test_that("ess_R, cov2_R and entropy_R write their double into value_out", {
  diag <- function(name, w) native(paste0(name, "_R"), length(w), as.double(w), double(1), NAOK = TRUE)[[3]]
  cases <- list(
    list(w = rep(0.25, 4), ess = 4, cov2 = 0, entropy = 2),
    list(w = c(0.75, 0.25), ess = 1.6, cov2 = 0.5, entropy = 0.8112781),
    list(w = c(1, 0), ess = 1, cov2 = 2, entropy = NaN),
    list(w = 1, ess = 1, cov2 = NaN, entropy = 0),
    list(w = numeric(0), ess = Inf, cov2 = NaN, entropy = 0))
  for (case in cases) for (name in c("ess", "cov2", "entropy"))
    expect_equal(diag(name, case$w), case[[name]], tolerance = 1e-7, label = paste(name, deparse(case$w)))
  expect_identical(1 / diag("entropy", numeric(0)), -Inf)  # negative zero
  expect_identical(1 / diag("entropy", 1), -Inf)
  w <- c(0.1, 0.6, 0.3)
  expect_identical(native("ess_R", 3L, w, double(1))[[2]], w)  # input untouched
})
