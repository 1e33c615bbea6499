## The two variances of the Nile's local-level model and its path of levels
## by particle Gibbs with ancestor sampling, pgibbs(), against the exact
## posterior and pmmh().
##
##   x[1] ~ N(1120, 300^2),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
##
## with inverse-gamma priors, q ~ IG(10, 10800) (mean 1200) and r ~ IG(2,
## 1000), under which q and r given the path are inverse-gamma too: each
## sweep runs a conditional filter of 10 particles, draws a path from it and
## then q and r exactly.  The exact posterior of (q, r) comes from the Kalman
## filter's likelihood on a grid of (log q, log r); pmmh() samples the same
## posterior on log q and log r with the filter's estimate of the likelihood.
## The paths at the posterior mean of (q, r), with q and r held there,
## against the Kalman (RTS) smoother.
##
## The plot of the paths goes to the file named by TAVRIN_DEMO_PGIBBS_PNG, or
## else to pgibbs.png in the session's temporary directory when R is
## interactive and in the working directory when it is not; the last line
## printed names it.  TAVRIN_DEMO_ITERATIONS and TAVRIN_DEMO_N, if set,
## replace the 3000 iterations per chain and the 10 particles.

library(tavrin)

y <- as.numeric(datasets::Nile)
iterations <- as.integer(Sys.getenv("TAVRIN_DEMO_ITERATIONS", "3000"))
N <- as.integer(Sys.getenv("TAVRIN_DEMO_N", "10"))
m1 <- 1120
P1 <- 300^2
prior <- list(q = c(10, 10800), r = c(2, 1000))  # IG(shape, scale)
log_ig <- function(v, ab) ab[[1]] * log(ab[[2]]) - lgamma(ab[[1]]) - (ab[[1]] + 1) * log(v) - ab[[2]] / v

model <- function(theta) state_space_model(
  init = function(n) stats::rnorm(n, m1, sqrt(P1)),
  transition = function(x, t) x + stats::rnorm(length(x), 0, sqrt(theta[["q"]])),
  log_density = function(y_t, x, t) stats::dnorm(y_t, x, sqrt(theta[["r"]]), log = TRUE),
  log_transition = function(x_next, x, t) stats::dnorm(x_next, x, sqrt(theta[["q"]]), log = TRUE))
conjugate <- function(theta, x, y) c(
  q = 1 / stats::rgamma(1, prior$q[[1]] + (length(x) - 1) / 2, prior$q[[2]] + sum(diff(x)^2) / 2),
  r = 1 / stats::rgamma(1, prior$r[[1]] + length(y) / 2, prior$r[[2]] + sum((y - x)^2) / 2))

kalman <- function(q, r) kalman_filter(y, F = 1, H = 1, Q = q, R = r, m0 = m1, P0 = P1)

# The exact posterior on a grid of (log q, log r) wide enough to hold it all.
# It is smooth and falls off fast inside the grid, so that 30 points a side
# give its means and sds to 6 digits, as 300 do.
grid <- expand.grid(log_q = seq(log(100), log(2e4), length.out = 30), log_r = seq(log(5e3), log(4e4), length.out = 30))
q <- exp(grid$log_q)
r <- exp(grid$log_r)
loglik <- mapply(function(q, r) kalman(q, r)$loglik, q, r)
lp <- loglik + log_ig(q, prior$q) + log_ig(r, prior$r) + grid$log_q + grid$log_r
w <- exp(lp - max(lp))
w <- w / sum(w)
exact <- rbind(q = c(mean = sum(w * q), sd = sqrt(sum(w * q^2) - sum(w * q)^2)),
               r = c(mean = sum(w * r), sd = sqrt(sum(w * r^2) - sum(w * r)^2)))

set.seed(1)
seconds <- system.time(fit <- pgibbs(y, model, conjugate, c(q = 1500, r = 15000), n = N, iterations = iterations,
                                     chains = 2))[["elapsed"]]
s <- summary(fit)$table

# pmmh() on log q and log r: the same priors with the Jacobian of the logs.
log_model <- function(theta) model(c(q = exp(theta[["log_q"]]), r = exp(theta[["log_r"]])))
log_prior <- function(theta)
  log_ig(exp(theta[["log_q"]]), prior$q) + log_ig(exp(theta[["log_r"]]), prior$r) + theta[["log_q"]] + theta[["log_r"]]
set.seed(2)
pm_seconds <- system.time(pm <- suppressWarnings(
  pmmh(y, log_model, log_prior, c(log_q = log(1500), log_r = log(15000)), n = 100, iterations = iterations, chains = 2,
       rw_sd = c(log_q = 0.3, log_r = 0.1))))[["elapsed"]]
pm_draws <- exp(as.matrix(pm))

cat(sprintf("Nile, local-level model: particle Gibbs with %d particles, 2 chains of %d iterations (warmup %d)\n\n",
            N, iterations, fit$warmup))
table <- data.frame(pgibbs_mean = s$mean, pgibbs_sd = s$sd, exact_mean = exact[, "mean"], exact_sd = exact[, "sd"],
                    z = (s$mean - exact[, "mean"]) / s$mcse_mean, ess_bulk = s$ess_bulk, rhat = s$rhat,
                    pmmh_mean = colMeans(pm_draws), pmmh_sd = apply(pm_draws, 2, stats::sd), row.names = rownames(s))
print(round(table, 2))
cat(sprintf(paste0("\nz: the difference of the means in Monte Carlo standard errors.\n",
                   "pgibbs(): %.1f s; pmmh() with 100 particles: %.1f s\n\n"), seconds, pm_seconds))

# The paths at the exact posterior mean, q and r held there.
at <- exact[, "mean"]
set.seed(3)
held <- pgibbs(y, model, function(theta, x, y) theta, at, n = N, iterations = max(100, iterations %/% 3), warmup = 50)
x <- paths(held)
k <- kalman(at[["q"]], at[["r"]])
smooth <- list(mean = k$smoothed_mean, sd = sqrt(k$smoothed_var))
ess <- apply(x, 1, posterior::ess_mean)
z <- (rowMeans(x) - smooth$mean) / (smooth$sd / sqrt(ess))
cat(sprintf(paste0("The paths at q = %.0f, r = %.0f against the Kalman smoother: the largest |z| of the %d means %.2f, ",
                   "the sds within %.0f %% of the smoother's (median %.0f %%)\n"),
            at[["q"]], at[["r"]], length(y), max(abs(z)), 100 * max(abs(apply(x, 1, stats::sd) / smooth$sd - 1)),
            100 * stats::median(abs(apply(x, 1, stats::sd) / smooth$sd - 1))))

png_file <- Sys.getenv("TAVRIN_DEMO_PGIBBS_PNG", file.path(if (interactive()) tempdir() else getwd(), "pgibbs.png"))
grDevices::png(png_file, width = 900, height = 600, res = 100)
years <- as.numeric(stats::time(datasets::Nile))
graphics::plot(years, y, col = "grey50", xlab = "year", ylab = "flow",
               main = "The Nile's level: particle Gibbs paths and the Kalman smoother")
graphics::matlines(years, x[, seq(1, ncol(x), length.out = 20)], lty = 1, col = "#0072B240")
graphics::lines(years, smooth$mean, lwd = 2)
graphics::lines(years, rowMeans(x), lwd = 2, lty = 2, col = "#D55E00")
invisible(grDevices::dev.off())
cat(sprintf("Plot: %s\n", normalizePath(png_file)))
