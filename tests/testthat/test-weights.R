# renormalize() and the diagnostics: the one normalisation of weights, and
# values that are those of the .C face on the normalised weights.

test_that("weights are normalised one way in every function, also with a sum near the largest double", {
  set.seed(7)
  for (i in 1:200) {
    w <- runif(5)
    w <- w / sum(w) * .Machine$double.xmax * runif(1, 0.5, 0.99)  # a sum between xmax / 2 and xmax
    r <- renormalize(w)
    expect_identical(r, c_renormalize(w, FALSE))
    u <- runif(3)
    expect_identical(inverse_cdf(w, u), native("inverse_cdf_weights_R", 5L, r, 3L, u, ids = integer(3))$ids + 1L)
    expect_identical(ess(w), ess(r))
    expect_identical(entropy(w), entropy(r))
    set.seed(i); a <- resample(w, 7, "residual-systematic")
    set.seed(i); expect_identical(a, resample(r, 7, "residual-systematic"))
  }
  # A sum that overflows: divided by the largest first.
  big <- c(1, 3, 4) * 4e307
  expect_identical(renormalize(big), renormalize(c(1, 3, 4) / 4))
  # A sum below 1 is normalised too.
  expect_identical(renormalize(c(0.1, 0.2)), c_renormalize(c(0.1, 0.2), FALSE))
  expect_equal(ess(c(0.1, 0.2)), ess(c(1, 2)), tolerance = 1e-15)
  set.seed(3); a <- resample(c(0.1, 0.2), 9)
  set.seed(3); expect_identical(a, resample(c(1, 2) / 3, 9))
})

test_that("weights within 1e-12 of adding up to 1 go as they are, others are normalised", {
  # With w = c(0.5, 0.5 + d) and 2 ids, residual resampling gives each
  # particle one copy, and no draw, when w goes as it is; normalised, the
  # first weight falls below 0.5, its count to 0, and the second id is drawn.
  # The point 0.5 sits on the first running total of w as it is, and above
  # it once w is normalised.
  for (d in c(1e-13, 9e-13, 1.1e-12, 1e-9)) {
    w <- c(0.5, 0.5 + d)
    as_is <- d < 1e-12
    for (m in methods[4:6]) {
      ids <- resample(w, 2, m)
      if (as_is) expect_identical(ids, 1:2, label = paste(d, m)) else expect_identical(ids[1], 2L, label = paste(d, m))
    }
    expect_identical(inverse_cdf(w, 0.5), if (as_is) 1L else 2L, label = d)
    expect_identical(ess(w) == c_value("ess_R", w), as_is, label = d)
  }
})

test_that("the diagnostics of weights far from adding up to 1 neither overflow nor underflow", {
  # Their squares or their sum leave the range of doubles; the diagnostics are
  # those of the normalised weights all the same.
  for (scale in c(1e-300, 1e-160, 1e150, 1e300)) {
    w <- c(1, 3, 0, 4) * scale
    label <- format(scale)
    expect_equal(ess(w), 64 / 26, tolerance = 1e-14, label = label)
    expect_equal(cov2(w), cov2(c(1, 3, 0, 4)), tolerance = 1e-14, label = label)
    expect_equal(entropy(w), entropy(c(1, 3, 0, 4) / 8), tolerance = 1e-14, label = label)
  }
  expect_identical(ess(c(1.5e308, 1.5e308)), 2)
  expect_identical(entropy(c(1.5e308, 0, 1.5e308)), 1)
})

test_that("renormalize gives the weights of renormalize_R, without overflow", {
  expect_identical(renormalize(c(a = 1L, b = 3L)), c(a = 0.25, b = 0.75))
  w <- rexp(50)
  expect_identical(renormalize(w), c_renormalize(w, FALSE))
  expect_identical(renormalize(log(w) - 900, log = TRUE), c_renormalize(log(w) - 900, TRUE))
  expect_identical(renormalize(c(1000, 1000), log = TRUE), c(0.5, 0.5))
  expect_identical(renormalize(c(-Inf, 0), log = TRUE), c(0, 1))
  # The sum of these overflows; the ratios to the largest weight do not.
  expect_identical(renormalize(c(1e308, 1e308, 1e308, 1e308)), rep(0.25, 4))
  expect_identical(renormalize(rep(8e307, 4)), rep(0.25, 4))  # each weight below xmax / 2
  expect_identical(renormalize(c(5e-324, 1e-323)), c(1, 2) / 3)
})

test_that("the diagnostics are those of the normalised weights", {
  cases <- list(
    list(w = rep(0.25, 4), ess = 4, cov2 = 0, entropy = 2),
    list(w = c(0.75, 0.25), ess = 1.6, cov2 = 0.5, entropy = 0.811278124459133),
    list(w = c(0.5, 0.25, 0.25, 0), ess = 8 / 3, cov2 = 2 / 3, entropy = 1.5))
  f <- list(ess = ess, cov2 = cov2, entropy = entropy)
  for (case in cases) for (name in names(f)) {
    label <- paste(name, deparse(case$w))
    expect_equal(f[[name]](case$w), case[[name]], tolerance = 1e-14, label = label)
    expect_equal(f[[name]](case$w * 7), case[[name]], tolerance = 1e-14, label = label)
    # log(w) - 800 keeps about 13 digits of log(w)
    expect_equal(f[[name]](log(case$w) - 800, log = TRUE), case[[name]], tolerance = 1e-12, label = label)
    # Weights that add up to exactly 1 give the .C face's value (with the
    # 0 log 0 = 0 of entropy, where entropy_R gives NaN).
    if (all(case$w > 0) || name != "entropy")
      expect_identical(f[[name]](case$w), c_value(paste0(name, "_R"), case$w), label = label)
  }
  expect_identical(ess(5), 1)
  expect_identical(cov2(5), NaN)
  expect_identical(entropy(5), 0)
})
