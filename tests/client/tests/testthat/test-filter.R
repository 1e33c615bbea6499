# The C++ filter against the same filter written in R with tavrin's R
# functions: from the same seed, the same ids at every step and the same
# log-likelihood (R's sum() adds in extended precision, the C++ in double).

test_that("the C++ filter draws what the R filter draws, by every method", {
  for (method in tavrin::resample_methods) {
    for (threshold in c(0.5, 1.1)) {               # 1.1: resample at every step
      set.seed(2024)
      cpp <- pf_nile(300, method, threshold = threshold)
      set.seed(2024)
      r <- pf_nile_r(300, method, threshold = threshold)
      label <- paste(method, threshold)
      steps <- sum(lengths(cpp$ids) > 0)
      expect_true(steps >= 5 && (threshold < 1 || steps == 100), label = label)
      expect_identical(cpp$ids, r$ids, label = label)
      expect_identical(cpp$ess, r$ess, label = label)
      expect_equal(cpp$loglik, r$loglik, tolerance = 1e-12, label = label)
    }
  }
})

test_that("the filter's log-likelihood is near the Kalman filter's", {
  y <- as.numeric(datasets::Nile)
  a <- y[1]; P <- 1e4 * stats::var(y); q <- 1469.1; r <- 15098.5
  exact <- 0
  for (t in seq_along(y)) {
    P <- P + q
    exact <- exact + stats::dnorm(y[t], a, sqrt(P + r), log = TRUE)
    K <- P / (P + r); a <- a + K * (y[t] - a); P <- (1 - K) * P
  }
  set.seed(1)
  expect_equal(pf_nile(5000)$loglik, exact, tolerance = 0.5 / abs(exact))
})
