## The maximum likelihood of the Nile's local-level model by iterated
## filtering, mif(), against the exact answers from the Kalman filter.
##
##   x[1] ~ N(1120, 100^2),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
##
## with theta = (log q, log r).  mif() runs IF2 chains from six random starts
## in a wide box; logLik() then runs 10 filters of four times the particles,
## whose parameters stay put at each chain's estimate, to rank the chains by the log of their mean
## likelihood with its standard error.  A profile of log q runs three chains
## at each of seven values of log q held fixed (rw_sd 0), from random log r,
## and takes the best of them by logLik() at each value; its 95 % interval is
## where a spline through those points falls qchisq(0.95, 1) / 2 below its
## maximum.  The exact maximum is optim()'s on the Kalman filter's
## log-likelihood, the exact profile optimize()'s over log r at each log q.
## The chains run on the current future::plan(): set plan(multisession) to
## run them side by side; they do not change.
##
## The plot (the traces of the chains and the two profiles) goes to the file
## named by TAVRIN_DEMO_MIF_PNG, or else to nile_mif.png in the session's
## temporary directory when R is interactive and in the working directory
## when it is not (under Rscript, whose temporary directory goes when it
## ends); the last line printed names it.  TAVRIN_DEMO_ITERATIONS and
## TAVRIN_DEMO_N, if set, replace the 60 iterations per chain and the 500
## particles.

library(tavrin)

y <- as.numeric(datasets::Nile)
iterations <- as.integer(Sys.getenv("TAVRIN_DEMO_ITERATIONS", "60"))
N <- as.integer(Sys.getenv("TAVRIN_DEMO_N", "500"))

# The model at theta = c(log_q, log_r), each a value per particle.
model <- function(theta) {
  q <- exp(theta[["log_q"]])
  r <- exp(theta[["log_r"]])
  list(init = function(n) stats::rnorm(n, 1120, 100),
       transition = function(x, t) x + stats::rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) stats::dnorm(y_t, x, sqrt(r), log = TRUE))
}

# The exact log-likelihood at one (log q, log r), by the Kalman filter.
exact_loglik <- function(log_q, log_r) kalman_filter(y, 1, 1, exp(log_q), exp(log_r), 1120, 100^2)$loglik
exact_fit <- stats::optim(c(log_q = 7, log_r = 9.5), function(p) -exact_loglik(p[["log_q"]], p[["log_r"]]),
                          method = "BFGS", control = list(reltol = 1e-12))
mle <- exact_fit$par
max_loglik <- -exact_fit$value
exact_profile <- function(log_q, tol = 1e-8)
  vapply(log_q, function(lq) stats::optimize(function(lr) exact_loglik(lq, lr), c(8, 11.5), maximum = TRUE,
                                             tol = tol)$objective, numeric(1))

# The 95 % interval of a profile f, highest at top_at: where f falls
# qchisq(0.95, 1) / 2 below its maximum, on either side of it within range.
cut <- stats::qchisq(0.95, 1) / 2
interval <- function(f, top_at, top, range) {
  if (max(f(range)) > top - cut)
    stop(sprintf("the profile of log_q does not fall %.2f below its maximum at both ends of %s to %s: widen the grid",
                 cut, format(range[1]), format(range[2])))
  c(stats::uniroot(function(x) f(x) - (top - cut), c(range[1], top_at), tol = 1e-8)$root,
    stats::uniroot(function(x) f(x) - (top - cut), c(top_at, range[2]), tol = 1e-8)$root)
}
exact_ci <- interval(exact_profile, mle[["log_q"]], max_loglik, c(3, 11))

# IF2 from six random starts, then the chains by logLik().
set.seed(1)
starts <- cbind(log_q = stats::runif(6, 3, 10), log_r = stats::runif(6, 8, 11))
fit <- mif(y, model, starts, rw_sd = c(log_q = 0.05, log_r = 0.05), n = N, iterations = iterations)
chains <- as.data.frame(fit, runs = 10, n = 4 * N)
chains$exact <- mapply(exact_loglik, chains$log_q, chains$log_r)
chains$z <- (chains$loglik - chains$exact) / chains$se
chains <- chains[order(chains$loglik, decreasing = TRUE), ]
best <- chains[1, ]

# The profile of log q: log q fixed at each value of the grid, three chains
# from random log r at each, the best by logLik().
grid_q <- seq(5, 9.5, by = 0.75)
profile_starts <- cbind(log_q = rep(grid_q, each = 3), log_r = stats::runif(3 * length(grid_q), 8, 11))
profile_fit <- mif(y, model, profile_starts, rw_sd = c(log_q = 0, log_r = 0.05), n = N, iterations = iterations)
profile_chains <- as.data.frame(profile_fit, runs = 10, n = 4 * N)
profile <- do.call(rbind, lapply(split(profile_chains, profile_chains$log_q), function(d) d[which.max(d$loglik), ]))
profile$exact <- exact_profile(profile$log_q)
smooth <- stats::splinefun(profile$log_q, profile$loglik, method = "natural")
mif_top <- stats::optimize(smooth, range(grid_q), maximum = TRUE)
mif_ci <- interval(smooth, mif_top$maximum, mif_top$objective, range(grid_q))

cat(sprintf("Nile, local-level model: IF2 with %d particles, %d chains of %d iterations from random starts\n\n",
            N, nrow(starts), iterations))
cat(sprintf("The chains by logLik() (10 filters of %d particles each), beside the exact log-likelihood at their estimates:\n", 4 * N))
table <- data.frame(log_q = chains$log_q, log_r = chains$log_r, loglik = chains$loglik, se = chains$se,
                    exact = chains$exact, z = chains$z, row.names = paste("chain", chains$chain))
print(round(table, 3))
cat(sprintf(paste0("z = (loglik - exact) / se.\n",
                   "Exact maximum (optim() on the Kalman likelihood): log_q %.3f, log_r %.3f, loglik %.3f;\n",
                   "the exact log-likelihood at the best chain's estimate is %.3f below it.\n\n"),
            mle[["log_q"]], mle[["log_r"]], max_loglik, max_loglik - best$exact))
cat(sprintf(paste0("Profile of log_q: %d values, 3 chains each with log_q fixed, the best by logLik();\n",
                   "exact: the exact profile, the maximum over log_r of the Kalman likelihood:\n"), length(grid_q)))
print(round(data.frame(log_q = profile$log_q, log_r = profile$log_r, loglik = profile$loglik, se = profile$se,
                       exact = profile$exact, row.names = NULL), 3), row.names = FALSE)
ci <- rbind(IF2 = c(mif_top$maximum, mif_top$objective, mif_ci), exact = c(mle[["log_q"]], max_loglik, exact_ci))
dimnames(ci) <- list(c("IF2 (spline)", "exact"), c("log_q at max", "max", "lower", "upper"))
cat(sprintf("\n95%% interval of log_q, where the profile is %.2f below its maximum:\n", cut))
print(round(ci, 3))

# The plot: the traces of the chains and the two profiles.
png_file <- Sys.getenv("TAVRIN_DEMO_MIF_PNG", file.path(if (interactive()) tempdir() else getwd(), "nile_mif.png"))
grDevices::png(png_file, width = 900, height = 700, res = 100)
old <- graphics::par(mfrow = c(2, 2), mar = c(4, 4, 2, 1))
for (p in c("log_q", "log_r", "loglik")) {
  v <- vapply(fit$chains, function(d) d[, p], numeric(fit$iterations))
  graphics::matplot(seq_len(fit$iterations), v, type = "l", lty = 1, col = seq_along(fit$chains),
                    xlab = "iteration", ylab = p, main = sprintf("IF2 chains: %s", p))
  if (p != "loglik") graphics::abline(h = mle[[p]], lty = 2)
}
fine_q <- seq(min(grid_q) - 0.4, max(grid_q) + 0.4, length.out = 60)
graphics::plot(profile_chains$log_q, profile_chains$loglik, col = "grey60", xlab = "log_q", ylab = "loglik",
               ylim = max_loglik + c(-7, 0.5), main = "profile of log_q")
graphics::lines(fine_q, exact_profile(fine_q, tol = 1e-3), lwd = 2, col = "darkorange3")  # a curve to the eye
graphics::points(profile$log_q, profile$loglik, pch = 19)
graphics::curve(smooth(x), min(grid_q), max(grid_q), add = TRUE, lty = 2)
graphics::abline(h = c(max_loglik, mif_top$objective) - cut, lty = 3, col = c("darkorange3", "black"))
graphics::legend("bottom", c("exact", "IF2, best of 3", "IF2, a chain"), col = c("darkorange3", "black", "grey60"),
                 lty = c(1, 2, NA), pch = c(NA, 19, 1), bty = "n", cex = 0.8)
graphics::par(old)
invisible(grDevices::dev.off())
cat(sprintf("Plot: %s\n", normalizePath(png_file)))
