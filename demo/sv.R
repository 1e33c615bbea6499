## A stochastic-volatility model of the DAX, 1991-1998, filtered with
## particle_filter(): the daily log-returns in percent of
## datasets::EuStockMarkets, under
##   x[t] = phi x[t-1] + sigma e[t],   y[t] = exp(x[t] / 2) h[t],   e, h ~ N(0, 1),
## with x[1] from the stationary N(0, sigma^2 / (1 - phi^2)).  x is the log of
## the returns' variance; exp(x / 2), the volatility, rides along as a second
## component of the state, so the filter gives its filtered mean directly.
##
## The demo estimates the log-likelihood over a grid of (phi, sigma), several
## runs per point (set a future::plan(), e.g. multisession, to spread them
## over cores), then plots one filter at the best point: the returns with the
## filtered volatility, and the ESS over time.
##
## The plot goes to the file named by the environment variable
## TAVRIN_DEMO_SV_PNG, or else to sv.png in the session's temporary directory
## when R is interactive and in the working directory when it is not (under
## Rscript, whose temporary directory goes when it ends); the last line
## printed names it.
## TAVRIN_DEMO_N and TAVRIN_DEMO_RUNS, if set, replace the 2000 particles and
## 4 runs per grid point (the plotted filter has 10 times the particles).

library(tavrin)

dax <- datasets::EuStockMarkets[, "DAX"]
y <- 100 * diff(log(as.numeric(dax)))
days <- as.numeric(stats::time(dax))[-1]
N <- as.integer(Sys.getenv("TAVRIN_DEMO_N", "2000"))
runs <- max(2L, as.integer(Sys.getenv("TAVRIN_DEMO_RUNS", "4")))  # at least 2: their spread

# The model's three functions for one (phi, sigma).
sv_model <- function(phi, sigma) {
  state <- function(x) cbind(x = x, volatility = exp(x / 2))
  list(init = function(n) state(rnorm(n, 0, sigma / sqrt(1 - phi^2))),
       transition = function(x, t) state(phi * x[, "x"] + rnorm(nrow(x), 0, sigma)),
       log_density = function(y_t, x, t) stats::dnorm(y_t, 0, x[, "volatility"], log = TRUE))
}

grid <- expand.grid(phi = c(0.95, 0.98, 0.99), sigma = c(0.1, 0.2, 0.3))
cat(sprintf("DAX daily log-returns in percent, %d days, sd %.2f\n", length(y), stats::sd(y)))
cat(sprintf("Log-likelihood over a grid: N = %d particles, %d runs per point, resampling when ESS < N/2\n\n",
            N, runs))
time <- system.time({
  fits <- lapply(seq_len(nrow(grid)), function(i) {
    m <- with(grid[i, ], sv_model(phi, sigma))
    set.seed(i)
    # A return far beyond what a point's volatility expects leaves about one
    # particle holding the weight; particle_filter() warns of it, and the
    # table counts such runs instead.
    withCallingHandlers(particle_filter(y, m$init, m$transition, m$log_density, n = N, runs = runs),
                        tavrin_degenerate = function(w) invokeRestart("muffleWarning"))
  })
})[["elapsed"]]
grid$loglik <- vapply(fits, function(f) as.numeric(logLik(f)), numeric(1))
grid$sd <- vapply(fits, function(f) summary(f)$sd, numeric(1))
grid$mean_ess <- vapply(fits, function(f) mean(as.data.frame(f)$mean_ess), numeric(1))
grid$degenerate <- vapply(fits, function(f) sum(vapply(f, function(run) min(run$ess) < 2, logical(1))), integer(1))
print(format(grid, digits = 5), row.names = FALSE)
ranked <- grid[order(grid$loglik, decreasing = TRUE), ]
best <- ranked[1, ]
# The estimates are noisy: a few days' returns lie far beyond what most
# points' volatility expects, and there a bootstrap filter keeps few
# particles.  The gap between the two best points, against the Monte Carlo
# error of that gap (sd / sqrt(runs) for each), says whether the grid tells
# them apart at all.
gap <- ranked$loglik[1] - ranked$loglik[2]
gap_se <- sqrt((ranked$sd[1]^2 + ranked$sd[2]^2) / runs)
cat(sprintf(paste0("\nloglik: log of the mean likelihood estimate over the runs; sd: of the runs' loglik;\n",
                   "degenerate: the runs whose ESS fell below 2 on some day (a few extreme returns).\n",
                   "%.1f s for %d filters of %d steps; the largest estimate at phi = %.2f, sigma = %.2f,\n",
                   "%.1f above the next (phi = %.2f, sigma = %.2f), %.1f standard errors of the gap%s\n"),
            time, nrow(grid) * runs, length(y), best$phi, best$sigma,
            gap, ranked$phi[2], ranked$sigma[2], gap / gap_se,
            if (gap < 2 * gap_se) ": within the noise; more particles or runs would tell them apart" else ""))

# One filter at the best point, with ten times the particles.
m <- sv_model(best$phi, best$sigma)
set.seed(1)
pf <- particle_filter(y, m$init, m$transition, m$log_density, n = 10 * N)
print(pf)

png_file <- Sys.getenv("TAVRIN_DEMO_SV_PNG", file.path(if (interactive()) tempdir() else getwd(), "sv.png"))
grDevices::png(png_file, width = 900, height = 700, res = 100,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
vol <- pf$mean[, "volatility"]
graphics::layout(matrix(1:2), heights = c(2, 1))
graphics::par(mar = c(2.5, 5, 2.5, 1), las = 1)
graphics::plot(days, y, type = "l", col = "grey60", xlab = "", ylab = "",
               main = sprintf("DAX: stochastic volatility, phi = %.2f, sigma = %.2f, N = %s",
                              best$phi, best$sigma, format(10 * N, big.mark = ",")))
graphics::mtext("log-return, %", side = 2, line = 3.5, las = 0)
graphics::lines(days, 2 * vol, col = "darkorange3", lwd = 1.5)
graphics::lines(days, -2 * vol, col = "darkorange3", lwd = 1.5)
graphics::legend("bottomleft", bty = "n", cex = 0.85, lty = 1, lwd = c(1, 1.5),
                 col = c("grey60", "darkorange3"),
                 legend = c("daily log-return", "+/- 2 x filtered volatility"))
graphics::par(mar = c(4.5, 5, 1, 1))
graphics::plot(days, pf$ess, type = "l", col = "grey45", ylim = c(0, 10 * N), xlab = "year", ylab = "")
graphics::mtext("ESS", side = 2, line = 3.5, las = 0)
graphics::abline(h = 5 * N, lty = 3)
graphics::rug(days[pf$resampled], col = "firebrick")
graphics::legend("bottomright", bty = "n", cex = 0.85, horiz = TRUE, lty = c(1, 3, 1), col = c("grey45", "black", "firebrick"),
                 legend = c("ESS before resampling", "N / 2", "resampled (ticks)"), bg = "white")
invisible(grDevices::dev.off())
cat(sprintf("Plot: %s\n", normalizePath(png_file)))
