# The demos, small: they run, the Nile demo's Kalman filter agrees with
# KalmanRun (the demo stops otherwise) and every method's log-likelihood is
# near the exact one; the volatility demo's grid and filter are sound; both
# write their plots.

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

test_that("the IF2 demo runs with few iterations, and its exact maximum and interval are a grid's", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "27 chains and their filters")
  png_file <- tempfile(fileext = ".png")
  on.exit(unlink(png_file))
  demo <- run_demo("nile_mif", c(TAVRIN_DEMO_ITERATIONS = "20", TAVRIN_DEMO_N = "200", TAVRIN_DEMO_MIF_PNG = png_file))
  env <- demo$env
  # The exact profile of log q on a grid of spacing 0.002, by the demo's own
  # Kalman filter, against its optim(), optimize() and uniroot().
  grid <- expand.grid(log_r = seq(9, 10.3, by = 0.002), log_q = seq(5.3, 8.9, by = 0.002))
  profile <- tapply(env$kalman_loglik(grid$log_q, grid$log_r), grid$log_q, max)
  at <- as.numeric(names(profile))
  expect_equal(env$max_loglik, max(profile), tolerance = 1e-6)
  expect_equal(env$mle[["log_q"]], at[which.max(profile)], tolerance = 0.003)
  expect_equal(env$exact_ci, range(at[profile >= max(profile) - qchisq(0.95, 1) / 2]), tolerance = 0.003)
  # The profile's chains keep log q at its value; its IF2 interval and the
  # chains' logLik() are near the exact ones even at this size.
  expect_identical(env$profile_chains$log_q, unname(env$profile_starts[, "log_q"]))
  expect_true(all(abs(env$mif_ci - env$exact_ci) < 0.3), label = paste(format(env$mif_ci - env$exact_ci), collapse = " "))
  expect_true(all(abs(env$chains$z) < 4), label = paste(format(env$chains$z), collapse = " "))
  expect_true(any(grepl("95% interval of log_q", demo$out, fixed = TRUE)))
  expect_gt(file.size(png_file), 10000)
  expect_match(demo$out[length(demo$out)], png_file, fixed = TRUE)
})
