# Models with exact answers, shared by the tests of particle_filter() and of
# paths(); heavy loops are skipped or shortened under TAVRIN_TEST_LIGHT
# (valgrind and sanitizer runs).

light <- nzchar(Sys.getenv("TAVRIN_TEST_LIGHT"))

# expr, without the warning of weights that degenerated: the Nile's diffuse
# start leaves a filter of a few hundred particles about one at t = 1, which
# the tests that use it are not about.
quietly <- function(expr) suppressWarnings(expr, classes = "tavrin_degenerate")

# The Nile under the local-level model that StructTS fits.
nile <- local({
  y <- as.numeric(datasets::Nile)
  fit <- stats::StructTS(datasets::Nile, "level")
  q <- fit$coef[["level"]]
  r <- fit$coef[["epsilon"]]
  a0 <- fit$model0$a
  P0 <- fit$model0$P[1, 1]
  list(y = y, q = q, r = r, a0 = a0, P0 = P0, fit = fit,
       init = function(n) rnorm(n, a0, sqrt(P0 + q)),
       transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
})

# The Kalman filter of x[t] = A x[t-1] + N(0, Q), y[t] = H x[t] + N(0, R),
# x[1] ~ N(m1, P1): the filtered means and sds (a row per time), the filtered
# covariance matrices (a list of one per time) and the log-likelihood.
kalman <- function(y, A, Q, H, R, m1, P1) {
  y <- as.matrix(y)
  nT <- nrow(y)
  mean <- sd <- matrix(0, nT, length(m1))
  cov <- vector("list", nT)
  loglik <- 0
  m <- m1
  P <- P1
  for (t in seq_len(nT)) {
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
    sd[t, ] <- sqrt(diag(P))
    cov[[t]] <- P
  }
  list(mean = drop(mean), sd = drop(sd), cov = cov, loglik = as.numeric(loglik))
}

# The Rauch-Tung-Striebel smoother of the model of kalman(): the smoothed
# means and sds of the state (a row per time for several components), from
# kalman()'s filtered means and covariances.
rts <- function(y, A, Q, H, R, m1, P1) {
  kf <- kalman(y, A, Q, H, R, m1, P1)
  m <- as.matrix(kf$mean)
  P <- kf$cov
  nT <- nrow(m)
  d <- length(m1)
  ms <- m
  Ps <- P
  for (t in rev(seq_len(nT - 1))) {
    ahead <- A %*% P[[t]] %*% t(A) + Q
    J <- P[[t]] %*% t(A) %*% solve(ahead)
    ms[t, ] <- m[t, ] + J %*% (ms[t + 1, ] - A %*% m[t, ])
    Ps[[t]] <- P[[t]] + J %*% (Ps[[t + 1]] - ahead) %*% t(J)
  }
  list(mean = drop(ms), sd = drop(t(vapply(Ps, function(p) sqrt(diag(p)), numeric(d)))))
}
