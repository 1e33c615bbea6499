# resample() and inverse_cdf(): what they give back, and that they draw
# exactly what the .C face draws.

test_that("resample draws what resample_R draws from the renormalized weights, plus one", {
  w <- c(rexp(29), 0.5)
  lw <- log(w) + 700  # exp() of these overflows
  # 5000 ids take the path for many, where the 1 is added in place.
  for (code in 1:6) for (n in c(1L, 13L, 30L, 97L, 5000L)) for (log in c(FALSE, TRUE)) {
    x <- if (log) lw else w
    label <- paste(methods[code], n, log)
    set.seed(11)
    ids <- resample(x, n, methods[code], log = log)
    after <- runif(1)
    set.seed(11)
    ref <- native("resample_R", 30L, c_renormalize(x, log), n, ids = integer(n), code)$ids + 1L
    expect_identical(ids, ref, label = label)
    expect_identical(runif(1), after, label = label)
    # Nondecreasing, or for the residual methods two nondecreasing blocks.
    expect_lte(sum(diff(ids) < 0), if (code <= 3) 0 else 1, label = label)
  }
})

test_that("the ids come only from what the routine wrote", {
  w <- renormalize(rexp(40))
  for (code in 1:6) {
    set.seed(code)
    ids <- resample(w, 64, methods[code])
    set.seed(code)
    expect_identical(ids, native("resample_R", 40L, w, 64L, ids = integer(64), code)$ids + 1L)
    expect_identical(inverse_cdf(w, (1:64) / 64)[64], 40L)
  }
  # The ids of -1 kept for calls of one length stay -1: the routine writes
  # into .C's copy of them, so a later call that writes none is still seen.
  expect_identical(tavrin:::kept$ids, rep(-1L, 64))
  # A routine that writes no id (its scratch memory could not be had) stops
  # the call: the ids start as -1, which no drawn id is.
  expect_error(tavrin:::out_of_memory("particle_filter", 5L, 7L),
               "particle_filter(): memory ran out at t = 7: drawing 5 indices needs about 40 bytes", fixed = TRUE)
})

test_that("a call whose scratch memory runs out stops and draws nothing; one that needs none draws", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "allocates hundreds of MB")
  skip_on_os(c("windows", "mac"))
  # In an R whose address space leaves room for the ids and their copy but
  # not for the 8 bytes a point of multinomial resampling needs.
  n <- 2.5e7
  run <- function(code, limit_kb = NULL) {
    script <- tempfile(fileext = ".R")
    on.exit(unlink(script))
    writeLines(c("library(tavrin)",
                 "cat(gsub('[^0-9]', '', grep('^VmSize', readLines('/proc/self/status'), value = TRUE)), '\\n')",
                 "set.seed(1); s <- .Random.seed",
                 code,
                 "cat(identical(s, .Random.seed), '\\n')"), script)
    limit <- if (is.null(limit_kb)) "" else sprintf("ulimit -v %d; ", limit_kb)
    lib <- paste(.libPaths(), collapse = ":")
    command <- sprintf("%sR_LIBS=%s %s --vanilla %s 2>&1", limit, lib, file.path(R.home("bin"), "Rscript"), script)
    suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE))
  }
  base <- as.numeric(run("")[1])
  limit <- round(base + 3 * 4 * n / 1024)  # the ids, their copy, and room for a third
  out <- run(sprintf("r <- tryCatch(resample(c(.25, .25, .5), %g, 'multinomial'), error = conditionMessage); print(r)", n),
             limit)
  expect_match(out, "C: multinomial_resample: cannot allocate scratch memory", fixed = TRUE, all = FALSE)
  expect_match(out, "resample(): memory ran out: drawing 25000000 indices needs about 190.7 Mb", fixed = TRUE,
               all = FALSE)
  expect_identical(out[length(out)], "TRUE ")  # nothing drawn
  out <- run(sprintf("r <- resample(c(.25, .25, .5), %g, 'stratified'); cat(tabulate(r), '\\n')", n), limit)
  expect_match(out, "6250000 6250000 12500000", fixed = TRUE, all = FALSE)
})

test_that("weights that add up to 1 go to resample_R as they are", {
  w <- rep(0.1, 10)
  expect_false(identical(c_renormalize(w, FALSE), w))  # their double sum is not exactly 1
  for (code in 1:6) {
    set.seed(4)
    ids <- resample(w, 55, methods[code])
    set.seed(4)
    expect_identical(ids, native("resample_R", 10L, w, 55L, ids = integer(55), code)$ids + 1L)
  }
  expect_identical(inverse_cdf(w, c(0.5, 1)),
                   native("inverse_cdf_weights_R", 10L, w, 2L, c(0.5, 1), ids = integer(2))$ids + 1L)
})

test_that("plain weights judged in resample() draw and fail as ready_weights() makes them", {
  # Each case sits at an edge of the judgement of plain doubles: a sum of 1
  # exactly, within and just beyond the tolerance, far from 1, one that
  # overflows, one above half the largest double, and weights of another
  # type, which go through ready_weights().  Two indices from c(0.5, 0.5 +
  # d) by a residual method are 1:2 for the weights as they are, and 2:1
  # once they are divided by their sum, which leaves 2 * 0.5 below 1.
  good <- list(c(0.25, 0.75), c(0.5, 0.5 + 2e-13), c(0.5, 0.5 + 2e-12), c(3, 1, 4), c(1e-300, 3e-300),
               c(1.5e308, 0, 1.5e308), c(1e308, 5e307), c(2L, 5L), matrix(c(0.5, 0.5, 0, 0), 2))
  for (w in good) for (code in 1:6) for (n in c(2L, 7L)) {
    label <- paste(deparse(w), methods[code], n)
    ready <- tavrin:::ready_weights(w, FALSE, TRUE)$w
    set.seed(9)
    ids <- resample(w, n, methods[code])
    set.seed(9)
    expect_identical(ids, native("resample_R", length(w), as.double(ready), n, ids = integer(n), code)$ids + 1L,
                     label = label)
  }
  set.seed(9)
  expect_identical(c(resample(c(0.5, 0.5 + 2e-13), 2, "residual-systematic"),
                     resample(c(0.5, 0.5 + 2e-12), 2, "residual-systematic")), c(1L, 2L, 2L, 1L))
  # A sum of 1 or near it does not make weights good: a negative weight may
  # bring the sum there, and NaN, NA and infinite weights make it NA or Inf.
  bad <- list(list(c(2, -1), "'w' has a negative weight at position 2 (-1)"),
              list(c(0.5, 0.6, -0.1 + 1e-13), "'w' has a negative weight at position 3"),
              list(c(0.5, -0, 0.5, -1e-300), "'w' has a negative weight at position 4 (-1e-300)"),
              list(c(Inf, -Inf, 1), "'w' has an infinite weight at position 1"),
              list(c(0.5, Inf), "'w' has an infinite weight at position 2"),
              list(c(0.5, NaN, 0.5), "'w' has NaN at position 2"),
              list(c(1, NA), "'w' has NA at position 2"),
              list(c(0, 0), "'w' has no weight above 0"),
              list(numeric(0), "'w' must hold at least one weight"))
  for (case in bad) {
    label <- deparse(case[[1]])
    err <- tryCatch(resample(case[[1]], 3, "multinomial"), error = identity)
    ref <- tryCatch(tavrin:::ready_weights(case[[1]], FALSE, TRUE), error = identity)
    expect_match(conditionMessage(err), case[[2]], fixed = TRUE, label = label)
    expect_identical(conditionMessage(err), conditionMessage(ref), label = label)
    expect_identical(class(err), c("tavrin_argument_error", "tavrin_error", "error", "condition"), label = label)
  }
})

test_that("defaults, abbreviations and trailing zero weights change nothing", {
  w <- c(3, 1, 4, 1, 5, 9, 2, 6)
  draw <- function(...) { set.seed(5); resample(...) }
  expect_identical(draw(w), draw(w, length(w), "systematic", FALSE))
  expect_identical(draw(w, 20, "residual-m"), draw(w, 20, "residual-multinomial"))
  expect_identical(draw(w, 20, "strat"), draw(w, 20.0, "stratified"))
  # Particles of weight 0 after the last positive one are never drawn; the
  # draws of the others are exactly those without them.
  for (m in methods) expect_identical(draw(c(w, 0, 0), 50, m), draw(w, 50, m), label = m)
})

test_that("results that leave nothing to chance, and nothing printed", {
  cases <- list(
    list(w = c(1, 0, 0), n = 5, ids = rep(1L, 5)),
    list(w = c(1, 1, 1, 1), n = 4, ids = 1:4, methods = c(1, 3:6)),
    list(w = c(1, 1, 2), n = 4, ids = c(1L, 2L, 3L, 3L), methods = 4:6),
    list(w = c(1, 1), n = 2, ids = 1:2, methods = 4:6),  # remainders all 0
    list(w = c(-Inf, 0, -Inf), n = 3, ids = rep(2L, 3), log = TRUE),
    list(w = c(1.5e308, 0, 1.5e308), n = 4, ids = c(1L, 1L, 3L, 3L), methods = c(1, 3:6)))
  for (case in cases) for (code in if (is.null(case$methods)) 1:6 else case$methods) {
    expect_silent(ids <- resample(case$w, case$n, methods[code], isTRUE(case$log)))
    expect_identical(ids, case$ids, label = paste(deparse(case$w), methods[code]))
  }
  for (m in methods) {
    set.seed(8)
    expect_identical(resample(c(2, 1), 0, m), integer(0))
    after <- runif(1)
    set.seed(8)
    expect_identical(runif(1), after, label = m)  # n = 0 draws nothing
  }
})

test_that("inverse_cdf maps sorted points to 1-based particles", {
  u <- c(0.9, 0.1, 0.25, 0.5)
  expect_identical(inverse_cdf(c(0.25, 0.25, 0.5), u), c(1L, 1L, 2L, 3L))
  expect_identical(inverse_cdf(c(1, 1, 2), u), c(1L, 1L, 2L, 3L))
  expect_identical(inverse_cdf(c(0, 1), c(0, 0.5)), c(1L, 2L))  # a point equal to a total keeps its particle
  expect_identical(inverse_cdf(1, integer(0)), integer(0))
  expect_identical(inverse_cdf(c(1, 3), c(1L, 0L)), c(1L, 2L))

  # In the order of u: rank() picks each point's place in the sorted result.
  w <- rexp(20)
  u <- c(runif(30), 0, 1, 0.5, 0.5)
  one_by_one <- vapply(u, function(p) inverse_cdf(w, p), integer(1))
  expect_identical(inverse_cdf(w, u)[rank(u, ties.method = "first")], one_by_one)

  # The running sums of these weights end below 1, so the point 1 is above
  # every total; it goes to the last particle of positive weight.
  w <- c(0.1, 0.1, 0.6, 0)
  expect_lt(dtotal(c_renormalize(w, FALSE)), 1)
  expect_identical(inverse_cdf(w, 1), 3L)
})
