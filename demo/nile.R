## A bootstrap particle filter for the annual flow of the Nile, 1871-1970,
## run with particle_filter() and each of tavrin's six resampling methods,
## and checked against the exact Kalman filter.
##
## The local-level model, with the variances and the start that
## StructTS(Nile, "level") estimates:
##   x[0] ~ N(Nile[1], P0),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r).
## particle_filter() carries log-weights, resamples when the effective sample
## size falls below N / 2, and estimates the log-likelihood as the sum over t
## of the log of the weighted mean incremental weight.  Each method runs 20
## independent filters in one call, particle_filter(runs = 20), as futures
## of the future package: set a future::plan(), e.g. multisession, to spread
## them over cores; the results do not change.
##
## The plot goes to the file named by the environment variable
## TAVRIN_DEMO_PNG, or else to nile.png in the session's temporary directory
## when R is interactive and in the working directory when it is not (under
## Rscript, whose temporary directory goes when it ends); the last line
## printed names it.
## TAVRIN_DEMO_N and TAVRIN_DEMO_RUNS, if set, replace the 10,000 particles
## and the 20 runs per method.

library(tavrin)

y <- as.numeric(datasets::Nile)
fit <- stats::StructTS(datasets::Nile, "level")
q <- fit$coef[["level"]]
r <- fit$coef[["epsilon"]]
a0 <- fit$model0$a          # Nile[1]
P0 <- fit$model0$P[1, 1]    # 10^4 var(Nile): nearly diffuse

N <- as.integer(Sys.getenv("TAVRIN_DEMO_N", "10000"))      # particles
runs <- max(2L, as.integer(Sys.getenv("TAVRIN_DEMO_RUNS", "20")))   # filter runs per method, at least 2
methods <- tavrin::resample_methods

# The model as one value: x[1] = x[0] + N(0, q) from the start, the move
# from one year to the next, and the log-density of the flow.
nile <- state_space_model(
  init = function(n) stats::rnorm(n, a0, sqrt(P0 + q)),
  transition = function(x, t) x + stats::rnorm(length(x), 0, sqrt(q)),
  log_density = function(y_t, x, t) stats::dnorm(y_t, x, sqrt(r), log = TRUE))

# The Kalman filter of the same model, whose x[1] has variance P0 + q before
# y[1]: filtered means and variances, and the exact log-likelihood.
kf <- kalman_filter(y, F = 1, H = 1, Q = q, R = r, m0 = a0, P0 = P0 + q)
stopifnot(isTRUE(all.equal(kf$mean, as.numeric(stats::KalmanRun(y, fit$model0, nit = -1L)$states))))

cat(sprintf("Nile, local-level model: q = %.1f, r = %.1f (StructTS); %d years\n", q, r, length(y)))
cat(sprintf("Exact log-likelihood (Kalman filter): %.3f; StructTS reports %.3f\n", kf$loglik, fit$loglik))
cat(sprintf("Bootstrap filter: N = %d particles, %d runs per method, resampling when ESS < N/2\n\n", N, runs))

rows <- lapply(methods, function(method) {
  set.seed(1)                                    # the same seed for every method
  elapsed <- system.time(
    pf <- particle_filter(y, nile, n = N, method = method, runs = runs)
  )[["elapsed"]]
  ll <- as.data.frame(pf)
  c(loglik = mean(ll$loglik), sd = sd(ll$loglik), z = (mean(ll$loglik) - kf$loglik) / (sd(ll$loglik) / sqrt(runs)),
    ess = mean(ll$mean_ess), resamplings = mean(ll$resamplings), seconds = elapsed / runs)
})
cat(sprintf("%-20s %9s %6s %9s %6s %8s %11s %7s\n",
            "method", "loglik", "sd", "exact", "z", "mean ESS", "resamplings", "s/run"))
for (k in seq_along(methods)) with(as.list(rows[[k]]),
  cat(sprintf("%-20s %9.3f %6.3f %9.3f %6.2f %8.0f %11.1f %7.3f\n",
              methods[k], loglik, sd, kf$loglik, z, ess, resamplings, seconds)))
cat(sprintf(paste0("\nloglik, sd: mean and standard deviation over %d runs; z = (mean - exact) / (sd / sqrt(%d)).\n",
                   "The log of an unbiased likelihood estimate is biased down by about sd^2 / 2.\n",
                   "mean ESS: over the years, before resampling; resamplings: per run, out of %d years.\n"),
            runs, runs, length(y)))

# The plot: one systematic run against the Kalman filter.
set.seed(1)
pf <- particle_filter(y, nile, n = N)
png_file <- Sys.getenv("TAVRIN_DEMO_PNG", file.path(if (interactive()) tempdir() else getwd(), "nile.png"))
years <- as.numeric(stats::time(datasets::Nile))
grDevices::png(png_file, width = 900, height = 700, res = 100,
               type = if (capabilities("cairo")) "cairo" else getOption("bitmapType"))
band <- grDevices::adjustcolor("darkorange", 0.3)
graphics::layout(matrix(1:2), heights = c(2, 1))
graphics::par(mar = c(2.5, 5, 2.5, 1), las = 1)
graphics::plot(years, y, pch = 16, cex = 0.7, col = "grey35", xlab = "", ylab = "",
               main = sprintf("Nile: bootstrap filter (systematic, N = %s) and Kalman filter",
                              format(N, big.mark = ",")))
graphics::mtext("flow", side = 2, line = 3.5, las = 0)
graphics::polygon(c(years, rev(years)), c(pf$mean - 2 * pf$sd, rev(pf$mean + 2 * pf$sd)),
                  col = band, border = NA)
graphics::lines(years, kf$mean, lwd = 2)
graphics::lines(years, kf$mean - 2 * sqrt(kf$var), lty = 3)
graphics::lines(years, kf$mean + 2 * sqrt(kf$var), lty = 3)
graphics::lines(years, pf$mean, lwd = 2, lty = 2, col = "darkorange3")
graphics::legend("topright", bty = "n", cex = 0.85,
                 legend = c("data", "Kalman filtered mean", "Kalman mean +/- 2 sd",
                            "particle filter mean", "particle filter mean +/- 2 sd"),
                 pch = c(16, NA, NA, NA, 15), pt.cex = c(0.7, 1, 1, 1, 2),
                 lty = c(NA, 1, 3, 2, NA), lwd = c(NA, 2, 1, 2, NA),
                 col = c("grey35", "black", "black", "darkorange3", band))
graphics::par(mar = c(4.5, 5, 1, 1))
graphics::plot(years, pf$ess, type = "h", lwd = 2, col = ifelse(pf$resampled, "firebrick", "grey55"),
               ylim = c(0, 1.3 * N), yaxt = "n", xlab = "year", ylab = "")
graphics::mtext("ESS", side = 2, line = 3.5, las = 0)
graphics::axis(2, at = c(0, N / 2, N), labels = format(c(0, N / 2, N), big.mark = ","), cex.axis = 0.8)
graphics::abline(h = N / 2, lty = 3)
graphics::legend("top", bty = "n", cex = 0.85, horiz = TRUE,
                 legend = c("ESS, resampled", "ESS, not resampled", "N / 2"),
                 lty = c(1, 1, 3), lwd = c(2, 2, 1), col = c("firebrick", "grey55", "black"))
invisible(grDevices::dev.off())
cat(sprintf("Plot: %s\n", normalizePath(png_file)))
