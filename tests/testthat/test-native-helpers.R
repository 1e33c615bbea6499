test_that("is_increasing_R writes 1 or 0 into its integer value_out", {
  cases <- list(list(c(1, 1, 2), 1L), list(c(2, 1), 0L), list(5, 1L),
                list(numeric(0), 1L), list(c(NaN, 0, 1), 1L))
  for (case in cases) {
    x <- case[[1]]
    out <- native("is_increasing_R", length(x), as.double(x), integer(1), NAOK = TRUE)
    expect_identical(out[[3]], case[[2]])
  }
})

test_that("cumulative_sum_R rewrites the vector into its running sums", {
  expect_identical(native("cumulative_sum_R", 3L, c(1, 2, 3))[[2]], c(1, 3, 6))
  expect_identical(native("cumulative_sum_R", 1L, 7)[[2]], 7)
  w <- rexp(1000)
  expect_identical(native("cumulative_sum_R", 1000L, w)[[2]], dsum(w))
})

test_that("rep2id_R expands counts into ids and consumes them", {
  out <- native("rep2id_R", c(2L, 0L, 1L), 3L, integer(3))
  expect_identical(out[[1]], c(0L, 0L, 0L))
  expect_identical(out[[3]], c(0L, 0L, 2L))
  out <- native("rep2id_R", c(2L, 0L, 1L), 2L, integer(2))
  expect_identical(out[[1]], c(0L, 0L, 1L))
  expect_identical(out[[3]], c(0L, 0L))
  out <- native("rep2id_R", c(-1L, 2L), 2L, integer(2))
  expect_identical(out[[1]], c(-1L, 0L))
  expect_identical(out[[3]], c(1L, 1L))
})

test_that("inverse_cdf_weights_R maps points and hands back running sums and sorted points", {
  cases <- list(
    list(w = c(0.25, 0.25, 0.5), u = c(0.1, 0.25, 0.5, 0.9), ids = c(0L, 0L, 1L, 2L)),
    list(w = c(0.5, 0.5), u = c(0.9, 0.1), ids = c(0L, 1L)),
    list(w = c(0, 1), u = c(0, 0.5), ids = c(0L, 1L)),
    list(w = rep(0.1, 10), u = c(0.95, 1), ids = c(9L, 9L)),  # last running sum below 1
    list(w = c(rep(0.1, 10), 0, 0), u = c(0.95, 1), ids = c(9L, 9L)),  # never a trailing 0
    list(w = c(0.3, 0.7), u = numeric(0), ids = integer(0)))
  for (case in cases) {
    n_u <- length(case$u)
    out <- native("inverse_cdf_weights_R", length(case$w), case$w, n_u, case$u, integer(n_u))
    expect_identical(out[[5]], case$ids)
    expect_identical(out[[2]], dsum(case$w))
    expect_identical(out[[4]], sort(case$u))
  }
})

test_that("the mapping agrees with the literal walk on random weights and points", {
  set.seed(11)
  for (i in 1:20) {
    w <- rexp(sample(1:50, 1)) * sample(c(0, 1), 1, prob = c(0.2, 0.8))
    w <- w / sum(w)
    w[is.nan(w)] <- 0
    u <- c(runif(sample(0:60, 1)), 0, 1)
    out <- native("inverse_cdf_weights_R", length(w), w, length(u), u, integer(length(u)))
    expect_identical(out[[5]], ref_walk(w, u))
  }
})

test_that("the library loads with no set-up call and exports only its 27 routines", {
  lib <- getLoadedDLLs()[["tavrin"]][["path"]]
  expect_true(file.exists(lib))
  nm <- Sys.which("nm")
  skip_if(nm == "", "nm is not available")
  syms <- system2(nm, c("-D", "--defined-only", shQuote(lib)), stdout = TRUE)
  fields <- strsplit(trimws(syms), "[[:space:]]+")
  names <- vapply(fields[lengths(fields) == 3], `[`, "", 3)
  expect_setequal(names, exported_names())
})
