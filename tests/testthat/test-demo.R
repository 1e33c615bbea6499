# The demos, small: they run, the Nile demo's Kalman filter agrees with
# KalmanRun (the demo stops otherwise) and every method's log-likelihood is
# near the exact one; the volatility demo's grid and filter are sound; the
# others' exact answers are those of kalman_filter(); each writes its plot.

# Runs a demo in a new environment with the given environment variables (NA:
# unset), and returns the environment and what it printed.
run_demo <- function(name, vars) {
  env <- new.env()
  out <- with_envvars(vars, capture.output(sys.source(system.file("demo", paste0(name, ".R"), package = "tavrin"),
                                                      envir = env)))
  list(env = env, out = out)
}

test_that("the Nile demo runs with few particles and writes its plot", {
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  demo <- run_demo("nile", c(TAVRIN_DEMO_N = "2000", TAVRIN_DEMO_RUNS = "2", TAVRIN_DEMO_PNG = png_file))
  expect_equal(demo$env$kf$loglik, demo$env$fit$loglik, tolerance = 1e-10)
  loglik <- vapply(demo$env$rows, `[[`, numeric(1), "loglik")
  expect_length(loglik, 6)
  expect_true(all(abs(loglik - demo$env$kf$loglik) < 1.5), label = paste(format(loglik - demo$env$kf$loglik), collapse = " "))
  expect_gt(file.size(png_file), 10000)
  expect_match(demo$out[length(demo$out)], png_file, fixed = TRUE)
})

test_that("under Rscript the demos write their plots in the working directory, and say where", {
  # Rscript's temporary directory goes when it ends: the plot stays in the
  # working directory, whose path the last line gives.
  skip_if(interactive())
  dir <- tempfile("demo")
  dir.create(dir)
  old <- setwd(dir)
  on.exit({ setwd(old); unlink(dir, recursive = TRUE) })
  demo <- run_demo("nile", c(TAVRIN_DEMO_N = "2000", TAVRIN_DEMO_RUNS = "2", TAVRIN_DEMO_PNG = NA))
  expect_gt(file.size(file.path(dir, "nile.png")), 10000)
  expect_identical(demo$out[length(demo$out)], paste("Plot:", normalizePath(file.path(dir, "nile.png"))))
})

test_that("the stochastic-volatility demo runs with few particles and writes its plot", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "1859 steps per filter")
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  # 100 particles leave the DAX's largest returns to about one particle.
  demo <- quietly(run_demo("sv", c(TAVRIN_DEMO_N = "100", TAVRIN_DEMO_RUNS = "2", TAVRIN_DEMO_SV_PNG = png_file)))
  grid <- demo$env$grid
  expect_identical(nrow(grid), 9L)
  expect_true(all(is.finite(grid$loglik)))
  pf <- demo$env$pf
  expect_identical(colnames(pf$mean), c("x", "volatility"))
  expect_equal(nrow(pf$mean), length(datasets::EuStockMarkets[, "DAX"]) - 1)
  # The filtered volatility is that of the returns: their sd over the years.
  expect_equal(sqrt(mean(pf$mean[, "volatility"]^2)), sd(demo$env$y), tolerance = 0.25)
  expect_gt(file.size(png_file), 10000)
  expect_match(demo$out[length(demo$out)], png_file, fixed = TRUE)
  # It says whether the two best points are told apart by the runs' noise.
  gap_line <- grep("standard errors of the gap", demo$out, value = TRUE)
  expect_length(gap_line, 1L)
  expect_identical(grepl("within the noise", gap_line), demo$env$gap < 2 * demo$env$gap_se)
})

test_that("the PMMH demo runs with few iterations and its exact posterior is the grid's", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "600 particle filters")
  demo <- run_demo("nile_pmmh", c(TAVRIN_DEMO_ITERATIONS = "300", TAVRIN_DEMO_N = "50"))
  table <- demo$env$table
  expect_identical(rownames(table), c("log_q", "log_r"))
  # The exact posterior's mean and sd, from a grid of another spacing.
  expect_equal(unname(demo$env$exact), cbind(c(6.6479, 9.7478), c(0.4286, 0.1464)), tolerance = 2e-3)
  expect_true(all(abs(table$z) < 4), label = paste(format(table$z), collapse = " "))
  expect_identical(demo$env$fit$iterations, 300L)
  expect_true(any(grepl("pmmh_mean +pmmh_sd +exact_mean +exact_sd", demo$out)))
  # What it says of R-hat is what the table shows: 300 iterations leave it
  # above 1.01; the demo's 6000 take it below (test-readme.R).
  high <- rownames(table)[table$rhat >= 1.01]
  expect_gt(length(high), 0)
  expect_true(sprintf("R-hat of %s at or above 1.01: run the chains longer", paste(high, collapse = ", ")) %in% demo$out)
})

test_that("the particle Gibbs demo runs with few iterations: its exact posterior is a grid's, its paths the smoother's", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "600 sweeps, 600 particle filters and a grid of Kalman filters")
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  demo <- run_demo("pgibbs", c(TAVRIN_DEMO_ITERATIONS = "300", TAVRIN_DEMO_N = "10", TAVRIN_DEMO_PGIBBS_PNG = png_file))
  env <- demo$env
  expect_identical(env$fit$iterations, 300L)
  # The exact posterior's means and sds, from a grid of 200 points a side.
  expect_equal(unname(env$exact), cbind(c(1262.315, 15050.47), c(423.1925, 2541.874)), tolerance = 1e-6)
  expect_true(all(abs(env$table$z) < 4), label = paste(format(env$table$z), collapse = " "))
  # Each held path's mean against the smoother's, in its Monte Carlo error.
  expect_lt(max(abs(env$z)), 4.5)
  expect_gt(file.size(png_file), 10000)
  expect_match(demo$out[length(demo$out)], png_file, fixed = TRUE)
})

test_that("the IF2 demo runs with few iterations, and its exact maximum and interval hold on kalman_filter()", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "27 chains and their filters")
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  demo <- run_demo("nile_mif", c(TAVRIN_DEMO_ITERATIONS = "20", TAVRIN_DEMO_N = "200", TAVRIN_DEMO_MIF_PNG = png_file))
  env <- demo$env
  # The exact maximum is where the gradient vanishes, and the interval's ends
  # are where the profile crosses the cut, from above inside to below
  # outside.
  loglik <- function(log_q, log_r) kalman_filter(datasets::Nile, 1, 1, exp(log_q), exp(log_r), 1120, 100^2)$loglik
  profile <- function(log_q) optimize(function(lr) loglik(log_q, lr), c(9, 10.5), maximum = TRUE, tol = 1e-10)$objective
  mle <- env$mle
  step <- 1e-4
  gradient <- c((loglik(mle[[1]] + step, mle[[2]]) - loglik(mle[[1]] - step, mle[[2]])) / (2 * step),
                (loglik(mle[[1]], mle[[2]] + step) - loglik(mle[[1]], mle[[2]] - step)) / (2 * step))
  expect_lt(max(abs(gradient)), 1e-3)
  expect_equal(env$max_loglik, loglik(mle[["log_q"]], mle[["log_r"]]), tolerance = 1e-10)
  cut <- env$max_loglik - qchisq(0.95, 1) / 2
  expect_equal(vapply(env$exact_ci, profile, 0), rep(cut, 2), tolerance = 1e-6)
  expect_true(all(vapply(env$exact_ci + c(0.01, -0.01), profile, 0) > cut))
  expect_true(all(vapply(env$exact_ci + c(-0.01, 0.01), profile, 0) < cut))
  # The profile's chains keep log q at its value; its IF2 interval and the
  # chains' logLik() are near the exact ones even at this size.
  expect_identical(env$profile_chains$log_q, unname(env$profile_starts[, "log_q"]))
  expect_true(all(abs(env$mif_ci - env$exact_ci) < 0.3), label = paste(format(env$mif_ci - env$exact_ci), collapse = " "))
  expect_true(all(abs(env$chains$z) < 4), label = paste(format(env$chains$z), collapse = " "))
  expect_true(any(grepl("95% interval of log_q", demo$out, fixed = TRUE)))
  expect_gt(file.size(png_file), 10000)
  expect_match(demo$out[length(demo$out)], png_file, fixed = TRUE)
})
