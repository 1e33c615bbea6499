# The bootstrap particle filter of the local-level model of the Nile,
#   x[0] ~ N(a0, P0),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
# in C++ (pf_nile) and in R with tavrin's R functions (pf_nile_r).  Both
# carry log-weights, resample all N particles when the effective sample size
# falls below threshold * N, and give the log-likelihood estimate, the
# resampled ids of each step (1-based; empty where the step did not
# resample) and the ESS of each step.  The defaults are the variances that
# StructTS(Nile, "level") estimates and its nearly diffuse start.

methods <- tavrin::resample_methods

pf_nile <- function(N, method = "systematic", y = as.numeric(datasets::Nile), threshold = 0.5,
                    a0 = y[1], P0 = 1e4 * stats::var(y), q = 1469.1, r = 15098.5) {
  code <- match(method, methods)
  if (is.na(code)) stop("pf_nile: method must be one of ", paste(methods, collapse = ", "))
  pf_nile_cpp(as.numeric(y), as.integer(N), code, threshold, a0, P0, q, r)
}

pf_nile_r <- function(N, method = "systematic", y = as.numeric(datasets::Nile), threshold = 0.5,
                      a0 = y[1], P0 = 1e4 * stats::var(y), q = 1469.1, r = 15098.5) {
  n <- length(y)
  x <- stats::rnorm(N, a0, sqrt(P0))
  lw <- numeric(N)
  lz <- log(N)                                  # log(sum(exp(lw)))
  loglik <- 0
  ids <- vector("list", n)
  ess_t <- numeric(n)
  for (t in seq_len(n)) {
    x <- x + stats::rnorm(N, 0, sqrt(q))
    lw <- lw + stats::dnorm(y[t], x, sqrt(r), log = TRUE)
    m <- max(lw)
    lz_new <- m + log(sum(exp(lw - m)))
    loglik <- loglik + lz_new - lz              # the log of the mean incremental weight
    lz <- lz_new
    ess_t[t] <- ess(lw, log = TRUE)
    ids[t] <- list(integer(0))
    if (ess_t[t] < threshold * N) {
      ids[[t]] <- resample(lw, N, method, log = TRUE)
      x <- x[ids[[t]]]
      lw <- numeric(N)
      lz <- log(N)
    }
  }
  list(loglik = loglik, ids = ids, ess = ess_t)
}
