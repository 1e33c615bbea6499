#' The Kalman filter of a linear Gaussian model
#'
#' The exact filter, smoother and forecasts of the model
#' \deqn{x_1 \sim N(m_0, P_0), \quad x_t = F x_{t-1} + w_t, \quad y_t = H x_t + v_t,}{x_1 ~ N(m0, P0), x_t = F x_(t-1) + w_t, y_t = H x_t + v_t,}
#' with \eqn{w_t \sim N(0, Q)}{w_t ~ N(0, Q)} and \eqn{v_t \sim N(0, R)}{v_t ~ N(0, R)}
#' independent. `m0` and `P0` are the state's distribution at the first
#' time, before `y[1]` is seen, as `init(n)` draws it in [particle_filter()];
#' for the Nile's local level, `F = H = 1`. Where the particle filter
#' estimates the log-likelihood, this gives it exactly, which makes it the
#' yardstick of the filter's estimates.
#'
#' Each of `F`, `H`, `Q`, `R`, `m0`, `P0` is a number (a state and
#' observation of one component) or a matrix (`F` and `Q` `d x d`, `H`
#' `p x d`, `R` `p x p`, `m0` of length `d`, `P0` `d x d`). An observation
#' that is `NA` is skipped: at a time where some components of `y[t, ]` are
#' `NA`, the others are used.
#'
#' @param y the observations: a vector (one a time) or a matrix of a row a
#'   time.
#' @param F,H,Q,R the transition and observation matrices and the variances
#'   of their noises.
#' @param m0,P0 the mean and variance of the state at the first time.
#' @param h the number of times past the data to forecast: a whole number
#'   from 0.
#' @return A list of class `"tavrin_kalman"`:
#'   \describe{
#'     \item{`loglik`}{the log-likelihood of the observations;}
#'     \item{`loglik_steps`}{its `T` terms, \eqn{\log p(y_t | y_{1:t-1})}{log p(y_t | y_1:(t-1))}
#'       (0 where `y_t` is `NA`);}
#'     \item{`predicted_mean`, `predicted_var`}{the state given the
#'       observations before `t`;}
#'     \item{`mean`, `var`}{the filtered state, given those to `t`;}
#'     \item{`smoothed_mean`, `smoothed_var`}{the state given all of them;}
#'     \item{`forecast`}{with `h > 0`, a list of `mean` and `var` of the
#'       state and `obs_mean` and `obs_var` of the observation at `T + 1`,
#'       ..., `T + h`.}
#'   }
#'   Means are vectors of one value a time for a state of one component,
#'   else matrices of a row a time; variances vectors, or arrays `d x d x T`.
#' @examples
#' k <- kalman_filter(Nile, F = 1, H = 1, Q = 1469, R = 15099, m0 = 1120, P0 = 170^2, h = 5)
#' k$loglik
#' k$forecast$obs_mean
#' @export
kalman_filter <- function(y, F, H, Q, R, m0, P0, h = 0) {
  caller <- "kalman_filter"
  Y <- if (is.matrix(y) || is.data.frame(y)) as.matrix(y) else matrix(as.numeric(y), ncol = 1L)
  if (!is.numeric(Y) || !nrow(Y)) fail("kalman_filter(): 'y' must be numbers, a vector or a matrix of a row a time, not %s", describe(y))
  nT <- nrow(Y)
  p <- ncol(Y)
  m0 <- as.numeric(m0)
  d <- length(m0)
  sq <- function(v, k, arg, rows = k) {
    v <- if (is.matrix(v)) v else if (length(v) == 1L && k == 1L && rows == 1L) matrix(v) else NULL
    if (!is.numeric(v) || !identical(dim(v), c(rows, k)) || !all(is.finite(v)))
      fail("kalman_filter(): '%s' must be a %d x %d matrix of finite numbers%s", arg, rows, k,
           if (rows == 1L && k == 1L) " or a number" else "")
    v
  }
  if (!d || !all(is.finite(m0))) fail("kalman_filter(): 'm0' must be finite numbers, the state's mean at the first time")
  F <- sq(F, d, "F")
  Q <- sq(Q, d, "Q")
  P0 <- sq(P0, d, "P0")
  H <- sq(H, d, "H", p)
  R <- sq(R, p, "R")
  h <- check_count(h, "h", from = 0, caller)

  pm <- fm <- sm <- matrix(NA_real_, nT, d, dimnames = list(NULL, names(m0)))
  pv <- fv <- sv <- array(NA_real_, c(d, d, nT))
  steps <- numeric(nT)
  m <- m0
  P <- P0
  not_positive <- function(t) fail("kalman_filter(): the observation's variance at t = %d is not positive: 'R' must be positive definite", t)
  if (d == 1L && p == 1L) {
    # A scalar model by scalar arithmetic: the matrix steps below cost some
    # 40 times more for 1 x 1 matrices (bench/kalman.R).
    f <- F[[1L]]; q <- Q[[1L]]; H1 <- H[[1L]]; r <- R[[1L]]; y1 <- Y[, 1L]; P <- P0[[1L]]
    pm1 <- pv1 <- fm1 <- fv1 <- numeric(nT)
    for (t in seq_len(nT)) {
      if (t > 1L) {
        m <- f * m
        P <- f * P * f + q
      }
      pm1[t] <- m
      pv1[t] <- P
      if (!is.na(y1[t])) {
        e <- y1[t] - H1 * m
        S <- H1 * P * H1 + r
        if (!(S > 0)) not_positive(t)
        steps[t] <- -0.5 * (log(2 * pi) + log(S) + e * e / S)
        K <- P * H1 / S
        m <- m + K * e
        P <- P - K * H1 * P
      }
      fm1[t] <- m
      fv1[t] <- P
    }
    sm1 <- fm1
    sv1 <- fv1
    for (t in rev(seq_len(nT - 1L))) {
      J <- fv1[t] * f / pv1[t + 1L]
      sm1[t] <- fm1[t] + J * (sm1[t + 1L] - pm1[t + 1L])
      sv1[t] <- fv1[t] + J * J * (sv1[t + 1L] - pv1[t + 1L])
    }
    pm[, 1L] <- pm1; pv[1L, 1L, ] <- pv1; fm[, 1L] <- fm1; fv[1L, 1L, ] <- fv1; sm[, 1L] <- sm1; sv[1L, 1L, ] <- sv1
    m <- matrix(m)
    P <- matrix(P)
  } else {
    for (t in seq_len(nT)) {
      if (t > 1L) {
        m <- drop(F %*% m)
        P <- F %*% P %*% t(F) + Q
      }
      pm[t, ] <- m
      pv[, , t] <- P
      seen <- !is.na(Y[t, ])
      if (any(seen)) {
        Hs <- H[seen, , drop = FALSE]
        e <- Y[t, seen] - drop(Hs %*% m)
        S <- Hs %*% P %*% t(Hs) + R[seen, seen, drop = FALSE]
        U <- tryCatch(chol(S), error = function(e) not_positive(t))
        z <- backsolve(U, e, transpose = TRUE)
        steps[t] <- -0.5 * (sum(seen) * log(2 * pi) + 2 * sum(log(diag(U))) + sum(z^2))
        K <- t(chol2inv(U) %*% Hs %*% P)  # P H' S^-1
        m <- m + drop(K %*% e)
        P <- P - K %*% Hs %*% P
        P <- (P + t(P)) / 2
      }
      fm[t, ] <- m
      fv[, , t] <- P
    }

    # Rauch-Tung-Striebel: the smoothed state at t from the filtered one and
    # the smoothed state at t + 1 through the gain J = P_t F' P_{t+1|t}^-1.
    sm[nT, ] <- fm[nT, ]
    sv[, , nT] <- fv[, , nT]
    for (t in rev(seq_len(nT - 1L))) {
      J <- fv[, , t] %*% t(F) %*% solve(pv[, , t + 1L])
      sm[t, ] <- fm[t, ] + drop(J %*% (sm[t + 1L, ] - pm[t + 1L, ]))
      S <- fv[, , t] + J %*% (sv[, , t + 1L] - pv[, , t + 1L]) %*% t(J)
      sv[, , t] <- (S + t(S)) / 2
    }
  }

  shape_m <- function(M) if (d == 1L) M[, 1L] else M
  shape_v <- function(A) if (d == 1L) A[1L, 1L, ] else A
  out <- list(loglik = sum(steps), loglik_steps = steps, predicted_mean = shape_m(pm), predicted_var = shape_v(pv),
              mean = shape_m(fm), var = shape_v(fv), smoothed_mean = shape_m(sm), smoothed_var = shape_v(sv))
  if (h > 0L) {
    am <- matrix(NA_real_, h, d, dimnames = list(NULL, names(m0)))
    av <- array(NA_real_, c(d, d, h))
    om <- matrix(NA_real_, h, p, dimnames = list(NULL, colnames(Y)))
    ov <- array(NA_real_, c(p, p, h))
    for (k in seq_len(h)) {
      m <- drop(F %*% m)
      P <- F %*% P %*% t(F) + Q
      am[k, ] <- m
      av[, , k] <- P
      om[k, ] <- H %*% m
      ov[, , k] <- H %*% P %*% t(H) + R
    }
    out$forecast <- list(mean = shape_m(am), var = shape_v(av), obs_mean = if (p == 1L) om[, 1L] else om,
                         obs_var = if (p == 1L) ov[1L, 1L, ] else ov)
  }
  structure(out, class = "tavrin_kalman")
}
