## The two variances of the Nile's local-level model by particle marginal
## Metropolis-Hastings, pmmh(), against the exact posterior.
##
##   x[1] ~ N(1120, 100^2),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
##
## with normal priors on log q and log r that pull the posterior away from
## the likelihood's peak.  pmmh() runs two chains of 6000 iterations whose
## likelihood is the estimate of a particle filter of 100 particles: enough
## for the R-hat of both parameters to fall below 1.01, which 3000 do not
## reach from every seed.  The exact posterior comes
## from the Kalman filter's likelihood on a grid of (log q, log r),
## summed numerically.  The chains run on the current future::plan(): set
## plan(multisession) to run them side by side; the draws do not change.
##
## TAVRIN_DEMO_ITERATIONS and TAVRIN_DEMO_N, if set, replace the 6000
## iterations per chain and the 100 particles.

library(tavrin)

y <- as.numeric(datasets::Nile)
iterations <- as.integer(Sys.getenv("TAVRIN_DEMO_ITERATIONS", "6000"))
N <- as.integer(Sys.getenv("TAVRIN_DEMO_N", "100"))

# The model at theta = c(log_q, log_r): the three functions of particle_filter().
model <- function(theta) {
  q <- exp(theta[["log_q"]])
  r <- exp(theta[["log_r"]])
  list(init = function(n) stats::rnorm(n, 1120, 100),
       transition = function(x, t) x + stats::rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) stats::dnorm(y_t, x, sqrt(r), log = TRUE))
}
log_prior <- function(theta)
  stats::dnorm(theta[["log_q"]], 6.5, 0.5, log = TRUE) + stats::dnorm(theta[["log_r"]], 9.9, 0.3, log = TRUE)

# The exact posterior on a grid wide enough to hold it all.  It is smooth and
# falls off fast inside the grid, so that 30 points a side give its means and
# sds to 6 digits, as 400 do.
grid <- expand.grid(log_q = seq(4, 9.5, length.out = 30), log_r = seq(9, 10.6, length.out = 30))
loglik <- mapply(function(log_q, log_r) kalman_filter(y, 1, 1, exp(log_q), exp(log_r), 1120, 100^2)$loglik,
                 grid$log_q, grid$log_r)
lp <- loglik +
  stats::dnorm(grid$log_q, 6.5, 0.5, log = TRUE) + stats::dnorm(grid$log_r, 9.9, 0.3, log = TRUE)
w <- exp(lp - max(lp))
w <- w / sum(w)
exact <- t(vapply(c("log_q", "log_r"), function(p) {
  m <- sum(w * grid[[p]])
  c(mean = m, sd = sqrt(sum(w * (grid[[p]] - m)^2)))
}, numeric(2)))

set.seed(1)
fit <- pmmh(y, model, log_prior, start = c(log_q = 7, log_r = 9.5), n = N, iterations = iterations, chains = 2)
s <- summary(fit)

cat(sprintf("Nile, local-level model: PMMH with %d particles, 2 chains of %d iterations (warmup %d)\n\n",
            N, iterations, fit$warmup))
table <- data.frame(pmmh_mean = s$table$mean, pmmh_sd = s$table$sd, exact_mean = exact[, "mean"],
                    exact_sd = exact[, "sd"], z = (s$table$mean - exact[, "mean"]) / (s$table$sd / sqrt(s$table$ess_bulk)),
                    ess_bulk = s$table$ess_bulk, rhat = s$table$rhat, row.names = rownames(s$table))
print(round(table, 3))
# R-hat below 1.01 says the chains agree (Vehtari et al. 2021); above it, run
# them longer.
high <- rownames(table)[table$rhat >= 1.01]
cat(sprintf(paste0("\nz: the difference of the means in Monte Carlo standard errors, sd / sqrt(ESS).\n",
                   "%s\n",
                   "acceptance after warmup: %s; sd of loglik at the posterior mean: %.2f\n",
                   "effective draws of each parameter per second of computing (both chains): %s\n"),
            if (length(high)) sprintf("R-hat of %s at or above 1.01: run the chains longer", paste(high, collapse = ", "))
            else "R-hat below 1.01 for every parameter: the chains agree",
            paste(format(fit$acceptance, digits = 3), collapse = ", "), s$loglik_sd,
            paste(format(s$table$ess_bulk / sum(fit$seconds), digits = 3), collapse = ", ")))
