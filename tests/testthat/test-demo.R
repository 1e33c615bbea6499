# The Nile demo, small: it runs, its Kalman filter agrees with KalmanRun (the
# demo stops otherwise), every method's log-likelihood is near the exact one,
# and it writes its plot.

test_that("the Nile demo runs with few particles and writes its plot", {
  png_file <- tempfile(fileext = ".png")
  old <- Sys.getenv(c("TAVRIN_DEMO_N", "TAVRIN_DEMO_RUNS", "TAVRIN_DEMO_PNG"), unset = NA)
  Sys.setenv(TAVRIN_DEMO_N = "2000", TAVRIN_DEMO_RUNS = "2", TAVRIN_DEMO_PNG = png_file)
  on.exit({
    for (v in names(old)) if (is.na(old[[v]])) Sys.unsetenv(v) else do.call(Sys.setenv, as.list(old[v]))
    unlink(png_file)
  })
  demo <- new.env()
  out <- capture.output(sys.source(system.file("demo", "nile.R", package = "tavrin"), envir = demo))
  expect_equal(demo$kf$loglik, demo$fit$loglik, tolerance = 1e-10)
  loglik <- vapply(demo$rows, `[[`, numeric(1), "loglik")
  expect_length(loglik, 6)
  expect_true(all(abs(loglik - demo$kf$loglik) < 1.5), label = paste(format(loglik - demo$kf$loglik), collapse = " "))
  expect_gt(file.size(png_file), 10000)
  expect_match(out[length(out)], png_file, fixed = TRUE)
})
