# Each method, after set.seed(), gives exactly the ids that base R computes
# from runif() with the same bounds, and leaves R's stream where consuming
# those draws by hand leaves it.

run_native <- function(method, w, n, scheme = NULL) {
  if (is.null(scheme)) {
    native(paste0(method, "_resample_R"), length(w), w, as.integer(n), integer(n))
  } else {
    native("residual_resample_R", length(w), w, as.integer(n), integer(n), as.integer(scheme))
  }
}

test_that("the three basic schemes reproduce base R's draws and advance the stream", {
  w <- rexp(40)
  w <- w / sum(w)
  for (scheme in schemes) for (n in c(1L, 7L, 40L, 333L)) {
    set.seed(42)
    out <- run_native(scheme, w, n)
    after <- runif(1)
    set.seed(42)
    expect_identical(out[[4]], ref_resample(scheme, w, n), label = paste(scheme, n))
    expect_identical(runif(1), after, label = paste(scheme, n, "stream"))
    expect_identical(out[[2]], dsum(w))
  }
})

test_that("systematic resampling with no indices asks for its one draw, which R refuses", {
  # The step 1/0 is infinite, and R's runif gives NaN for an infinite bound
  # without touching the stream.
  for (n in c(0L, -2L)) {
    set.seed(3)
    out <- native("systematic_resample_R", 2L, c(0.5, 0.5), n, integer(1))
    after <- runif(1)
    set.seed(3)
    expect_identical(runif(1), after)
    expect_identical(out[[2]], c(0.5, 1))
    expect_identical(out[[4]], 0L)
  }
})

test_that("residual resampling reproduces base R for each remainder scheme", {
  w <- rexp(25)
  w <- w / sum(w)
  for (s in 1:3) for (n in c(10L, 25L, 101L)) {
    set.seed(7)
    out <- run_native("residual", w, n, s)
    after <- runif(1)
    set.seed(7)
    expect_identical(out[[4]], ref_residual(schemes[s], w, n), label = paste(s, n))
    expect_identical(runif(1), after)
  }
})

test_that("residual resampling's worked example and its messages", {
  set.seed(1)
  out <- run_native("residual", c(0.5, 0.25, 0.25), 2L, 3L)
  expect_identical(out[[4]][1], 0L)
  expect_true(out[[4]][2] %in% 1:2)
  expect_identical(out[[2]], c(0, 0.5, 1))

  msg <- capture.output(out <- run_native("residual", c(0.5, 0.25, 0.25), 2L, 7L), type = "message")
  expect_identical(msg, "C: residual_resample: no match for residual resampling function")
  expect_identical(out[[4]], c(0L, 0L))
  expect_identical(out[[2]], c(0, 0.5, 0.5))

  msg <- capture.output(out <- run_native("residual", c(1, 1), 2L, 3L), type = "message")
  expect_identical(msg, "C: residual_resample: too many deterministic reps")
  expect_identical(out[[4]], c(0L, 0L))

  expect_silent(out <- run_native("residual", c(0.5, 0.5), 2L, 1L))
  expect_identical(out[[4]], c(0L, 1L))
  expect_true(all(is.nan(out[[2]])))
})

test_that("resample_R runs the method of its code and ignores other codes", {
  w <- c(0.1, 0.2, 0.3, 0.4)
  for (code in 1:6) {
    set.seed(99)
    out <- native("resample_R", 4L, w, 9L, integer(9), code)
    set.seed(99)
    direct <- if (code <= 3) run_native(schemes[code], w, 9L) else run_native("residual", w, 9L, code - 3L)
    expect_identical(out[[4]], direct[[4]])
    expect_identical(out[[2]], direct[[2]])
  }
  for (code in c(0L, -1L, 7L)) {
    set.seed(5)
    expect_silent(out <- native("resample_R", 4L, w, 3L, rep(-1L, 3), code))
    after <- runif(1)
    set.seed(5)
    expect_identical(runif(1), after)
    expect_identical(out[[2]], w)
    expect_identical(out[[4]], rep(-1L, 3))
  }
})

test_that("every method is unbiased and multinomial spreads copies the most", {
  set.seed(2024)
  w <- c(0.05, 0.3, 0.15, 0.02, 0.28, 0.2)
  n <- 20L
  reps <- 4000
  spread <- numeric(6)
  for (code in 1:6) {
    copies <- replicate(reps, tabulate(native("resample_R", 6L, w, n, integer(n), code)[[4]] + 1L, 6))
    # The mean number of copies is within 5 standard errors of n * w.
    se <- pmax(apply(copies, 1, sd), 1e-9) / sqrt(reps)
    expect_true(all(abs(rowMeans(copies) - n * w) < 5 * se + 1e-9), label = paste("method", code))
    spread[code] <- sum(apply(copies, 1, var))
  }
  expect_true(all(spread[2] > spread[-2]))
})
