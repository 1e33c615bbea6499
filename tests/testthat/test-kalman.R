# The joint Gaussian of (x_1:T+h, y_1:T+h) built directly, to check the
# recursions against: y's density, and x given the y that are seen.
joint_gaussian <- function(F, H, Q, R, m0, P0, nT) {
  d <- length(m0)
  p <- nrow(H)
  A <- matrix(0, nT * d, nT * d)  # x = A (x_1, w_2, ..., w_T)
  mx <- numeric(nT * d)
  blk <- function(t) (t - 1) * d + seq_len(d)
  for (t in seq_len(nT)) {
    mx[blk(t)] <- if (t == 1) m0 else F %*% mx[blk(t - 1)]
    for (s in seq_len(t)) {
      Fp <- diag(d)
      for (k in seq_len(t - s)) Fp <- Fp %*% F
      A[blk(t), blk(s)] <- Fp
    }
  }
  noise <- diag(nT) %x% Q
  noise[blk(1), blk(1)] <- P0
  Vx <- A %*% noise %*% t(A)
  Hb <- diag(nT) %x% H
  list(mx = mx, Vx = Vx, my = drop(Hb %*% mx), Vy = Hb %*% Vx %*% t(Hb) + diag(nT) %x% R, Cxy = Vx %*% t(Hb),
       d = d, p = p)
}

test_that("the recursions give the joint Gaussian's density, smoothed, filtered and forecast moments", {
  F <- matrix(c(0.9, 0.2, -0.1, 0.7), 2)
  H <- matrix(c(1, 0.5, 0, 1), 2)
  Q <- matrix(c(1, 0.3, 0.3, 0.5), 2)
  R <- matrix(c(0.4, 0.1, 0.1, 0.6), 2)
  m0 <- c(1, -1)
  P0 <- matrix(c(2, 0.5, 0.5, 1), 2)
  nT <- 5
  h <- 2
  y <- matrix(c(1.2, 0.3, -0.5, NA, 2.0, 0.8, NA, 1.1, NA, -0.4), nT)  # row 2 seen in part, row 4 not at all
  k <- kalman_filter(y, F, H, Q, R, m0, P0, h = h)
  J <- joint_gaussian(F, H, Q, R, m0, P0, nT + h)
  obs <- which(!is.na(c(t(rbind(y, matrix(NA, h, 2))))))
  Vo <- J$Vy[obs, obs]
  e <- c(t(y))[!is.na(c(t(y)))] - J$my[obs]
  expect_equal(k$loglik, -0.5 * (length(obs) * log(2 * pi) + determinant(Vo)$modulus[[1]] + sum(e * solve(Vo, e))),
               tolerance = 1e-10)
  G <- J$Cxy[, obs] %*% solve(Vo)
  post_m <- J$mx + drop(G %*% e)
  post_V <- J$Vx - G %*% t(J$Cxy[, obs])
  blk <- function(t) (t - 1) * 2 + 1:2
  for (t in seq_len(nT)) {
    expect_equal(k$smoothed_mean[t, ], post_m[blk(t)], tolerance = 1e-10)
    expect_equal(k$smoothed_var[, , t], post_V[blk(t), blk(t)], tolerance = 1e-10)
  }
  expect_equal(k$mean[nT, ], post_m[blk(nT)], tolerance = 1e-10)
  for (s in seq_len(h)) {
    expect_equal(k$forecast$mean[s, ], post_m[blk(nT + s)], tolerance = 1e-10)
    expect_equal(k$forecast$obs_mean[s, ], drop(H %*% post_m[blk(nT + s)]), tolerance = 1e-10)
    expect_equal(k$forecast$obs_var[, , s], H %*% post_V[blk(nT + s), blk(nT + s)] %*% t(H) + R, tolerance = 1e-10)
  }
  # the filtered moments at t condition on y_1:t only
  y3 <- y[1:3, ]
  k3 <- kalman_filter(y3, F, H, Q, R, m0, P0)
  expect_equal(k$mean[3, ], k3$smoothed_mean[3, ])
  expect_equal(k$var[, , 3], k3$smoothed_var[, , 3])
})

test_that("a scalar model by hand, and the Nile's log-likelihood as StructTS has it", {
  y <- c(1, NA, 3)
  k <- kalman_filter(y, F = 0.5, H = 2, Q = 1, R = 0.25, m0 = 0, P0 = 4, h = 1)
  # t = 1: y ~ N(0, 16.25); x | y1 has variance 4 - 4 * 2 * 2 * 4 / 16.25
  m1 <- 8 / 16.25
  P1 <- 4 - 64 / 16.25
  m2 <- 0.5 * m1
  P2 <- 0.25 * P1 + 1  # t = 2 unseen
  expect_equal(k$loglik_steps[1:2], c(dnorm(1, 0, sqrt(16.25), log = TRUE), 0))
  expect_equal(k$mean[2], m2)
  expect_equal(k$var[2], P2)
  m3p <- 0.5 * m2
  P3p <- 0.25 * P2 + 1
  expect_equal(k$loglik_steps[3], dnorm(3, 2 * m3p, sqrt(4 * P3p + 0.25), log = TRUE))
  expect_equal(k$forecast$obs_var, 4 * (0.25 * k$var[3] + 1) + 0.25)
  expect_equal(k$smoothed_mean[3], k$mean[3])

  fit <- StructTS(Nile, "level")
  nile <- kalman_filter(Nile, 1, 1, fit$coef[["level"]], fit$coef[["epsilon"]], fit$model0$a, fit$model0$P)
  expect_equal(nile$loglik, fit$loglik, tolerance = 1e-8)
  expect_equal(nile$smoothed_mean, as.numeric(tsSmooth(fit)), tolerance = 1e-6)
})

test_that("the matrices are checked against the state's and the observation's sizes", {
  cases <- list(list(F = matrix(1, 2, 2), m0 = 0, what = "'F' must be a 1 x 1"),
                list(H = matrix(1, 1, 2), m0 = 0, what = "'H' must be a 1 x 1"),
                list(R = NA, m0 = 0, what = "'R' must be"),
                list(m0 = c(0, Inf), what = "'m0' must be finite"))
  base <- list(y = 1:3, F = 1, H = 1, Q = 1, R = 1, m0 = 0, P0 = 1)
  for (case in cases) {
    args <- utils::modifyList(base, case[names(case) != "what"])
    expect_error(do.call(kalman_filter, args), case$what, class = "tavrin_argument_error")
  }
})

# The filter written out on its own, with solve() and determinant() where
# kalman_filter() uses a Cholesky factor: the filtered means, covariances and
# log-likelihood of x[1] ~ N(m1, P1), x[t] = A x[t-1] + N(0, Q),
# y[t] = H x[t] + N(0, R), with every y seen.
kalman_by_hand <- function(y, A, Q, H, R, m1, P1) {
  y <- as.matrix(y)
  mean <- matrix(0, nrow(y), length(m1))
  cov <- vector("list", nrow(y))
  loglik <- 0
  m <- m1
  P <- P1
  for (t in seq_len(nrow(y))) {
    if (t > 1) {
      m <- A %*% m
      P <- A %*% P %*% t(A) + Q
    }
    S <- H %*% P %*% t(H) + R
    e <- y[t, ] - H %*% m
    loglik <- loglik - 0.5 * (length(e) * log(2 * pi) + determinant(S)$modulus + t(e) %*% solve(S, e))
    K <- P %*% t(H) %*% solve(S)
    m <- m + K %*% e
    P <- P - K %*% H %*% P
    mean[t, ] <- m
    cov[[t]] <- P
  }
  list(mean = drop(mean), cov = cov, loglik = as.numeric(loglik))
}

test_that("the filter agrees with one written out, and with StructTS's filter and smoother for the Nile", {
  F <- matrix(c(0.9, 0.2, -0.1, 0.7), 2)
  H <- matrix(c(1, 0.5, 0, 1), 2)
  Q <- matrix(c(1, 0.3, 0.3, 0.5), 2)
  R <- matrix(c(0.4, 0.1, 0.1, 0.6), 2)
  y <- matrix(c(1.2, 0.3, -0.5, 0.1, 2.0, 0.8, -0.2, 1.1, 0.4, -0.4), 5)
  k <- kalman_filter(y, F, H, Q, R, c(1, -1), diag(2))
  by_hand <- kalman_by_hand(y, F, Q, H, R, c(1, -1), diag(2))
  expect_equal(k$loglik, by_hand$loglik, tolerance = 1e-10)
  expect_equal(unname(k$mean), by_hand$mean, tolerance = 1e-10)
  expect_equal(lapply(seq_len(5), function(t) k$var[, , t]), by_hand$cov, tolerance = 1e-10)

  # StructTS's model0 predicts x[1] from x[0], so the first time's variance
  # is its P plus q.
  fit <- StructTS(Nile, "level")
  q <- fit$coef[["level"]]
  nile <- kalman_filter(Nile, 1, 1, q, fit$coef[["epsilon"]], fit$model0$a, fit$model0$P + q)
  expect_equal(nile$mean, as.numeric(KalmanRun(Nile, fit$model0, nit = -1L)$states))
  smoothed <- KalmanSmooth(Nile, fit$model0, nit = -1L)
  expect_equal(nile$smoothed_mean, smoothed$smooth[, 1])
  expect_equal(nile$smoothed_var, smoothed$var[, 1, 1])
})
