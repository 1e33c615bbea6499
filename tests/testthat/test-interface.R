# The R functions: what they give back, that they draw exactly what the .C
# face draws, and that every bad argument is refused with a message naming it.

methods <- tavrin:::resample_methods

c_renormalize <- function(w, log) native("renormalize_R", as.double(w), length(w), as.integer(log), NAOK = TRUE)[[1]]
c_value <- function(name, w) native(name, length(w), as.double(w), value = double(1), NAOK = TRUE)$value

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

test_that("other numbers count by their values, the same in every function", {
  # Integer weights, a matrix of weights, and numbers with a class of their
  # own give what the plain doubles give.  c(0L, 1L, 0L) adds up to exactly 1,
  # so it goes to the library as it is: as doubles, or the ids are garbage.
  plain <- c(0, 1, 0)
  others <- list(integer = c(0L, 1L, 0L), matrix = matrix(plain, 1), classed = structure(plain, class = "myweights"),
                 "integer with a class" = structure(c(0L, 1L, 0L), class = "myweights"))
  for (name in names(others)) {
    x <- others[[name]]
    for (m in methods) expect_identical(resample(x, 7, m), rep(2L, 7), label = paste(name, m))
    expect_identical(inverse_cdf(x, c(0, 0.5, 1)), c(1L, 2L, 2L), label = name)
    expect_identical(c(ess(x), cov2(x), entropy(x)), c(ess(plain), cov2(plain), entropy(plain)), label = name)
  }
  set.seed(3)
  a <- resample(c(2L, 1L, 5L), 20, "stratified")
  set.seed(3)
  expect_identical(a, resample(c(2, 1, 5), 20, "stratified"))

  # renormalize() keeps every attribute of w but a class.
  m <- matrix(c(1, 3, 2, 2), 2, dimnames = list(c("a", "b"), NULL))
  expect_identical(renormalize(m), m / 8)
  expect_identical(renormalize(structure(c(x = 1L, y = 3L), class = "myweights", note = "n")),
                   structure(c(x = 0.25, y = 0.75), note = "n"))
  expect_equal(renormalize(log(m), log = TRUE), m / 8, tolerance = 1e-15)
  expect_equal(ess(log(m), log = TRUE), ess(c(m)), tolerance = 1e-14)
  lw <- log(rexp(50)) - 700
  for (f in c("ess", "cov2", "entropy"))  # what a native filter computes from renormalize_R's weights
    expect_identical(get(f)(lw, log = TRUE), c_value(paste0(f, "_R"), c_renormalize(lw, TRUE)), label = f)
})

test_that("numbers with a class are read through the class's as.double(), not their storage", {
  # A class that stores tenths of its values, as bit64's integer64 stores
  # its numbers in the bits of a double.
  tenths <- function(x) structure(x * 10, class = "tenths")
  registerS3method("as.double", "tenths", function(x, ...) unclass(x) / 10, envir = globalenv())
  w <- tenths(c(1, 3, 0, 4))
  plain <- c(1, 3, 0, 4)
  expect_identical(renormalize(w), renormalize(plain))
  expect_identical(c(ess(w), cov2(w), entropy(w)), c(ess(plain), cov2(plain), entropy(plain)))
  expect_identical(renormalize(tenths(c(-1, 2)), log = TRUE), renormalize(c(-1, 2), log = TRUE))
  for (m in methods) {
    set.seed(2); a <- resample(w, tenths(5), m)
    set.seed(2); expect_identical(a, resample(plain, 5, m), label = m)
  }
  expect_identical(inverse_cdf(plain, tenths(c(0.2, 0.9))), inverse_cdf(plain, c(0.2, 0.9)))
  expect_error(resample(tenths(c(1, -1, 2))), "'w' has a negative weight at position 2 (-1)", fixed = TRUE)
  expect_error(resample(plain, tenths(2.5)), "'n' must be a single whole number from 0 to 2147483647, not 2.5",
               fixed = TRUE)
  expect_error(particle_filter(1:3, function(n) rnorm(n), function(x, t) x, function(y_t, x, t) -x^2,
                               n = tenths(0.5)), "'n' must be a single whole number from 1 to 2147483647, not 0.5",
               fixed = TRUE)
})

test_that("weights are normalised one way in every function, also with a sum near the largest double", {
  set.seed(7)
  for (i in 1:200) {
    w <- runif(5)
    w <- w / sum(w) * .Machine$double.xmax * runif(1, 0.5, 0.99)  # a sum between xmax / 2 and xmax
    r <- renormalize(w)
    expect_identical(r, c_renormalize(w, FALSE))
    u <- runif(3)
    expect_identical(inverse_cdf(w, u), native("inverse_cdf_weights_R", 5L, r, 3L, u, ids = integer(3))$ids + 1L)
    expect_identical(ess(w), ess(r))
    expect_identical(entropy(w), entropy(r))
    set.seed(i); a <- resample(w, 7, "residual-systematic")
    set.seed(i); expect_identical(a, resample(r, 7, "residual-systematic"))
  }
  # A sum that overflows: divided by the largest first.
  big <- c(1, 3, 4) * 4e307
  expect_identical(renormalize(big), renormalize(c(1, 3, 4) / 4))
  # A sum below 1 is normalised too.
  expect_identical(renormalize(c(0.1, 0.2)), c_renormalize(c(0.1, 0.2), FALSE))
  expect_equal(ess(c(0.1, 0.2)), ess(c(1, 2)), tolerance = 1e-15)
  set.seed(3); a <- resample(c(0.1, 0.2), 9)
  set.seed(3); expect_identical(a, resample(c(1, 2) / 3, 9))
})

test_that("weights within 1e-12 of adding up to 1 go as they are, others are normalised", {
  # With w = c(0.5, 0.5 + d) and 2 ids, residual resampling gives each
  # particle one copy, and no draw, when w goes as it is; normalised, the
  # first weight falls below 0.5, its count to 0, and the second id is drawn.
  # The point 0.5 sits on the first running total of w as it is, and above
  # it once w is normalised.
  for (d in c(1e-13, 9e-13, 1.1e-12, 1e-9)) {
    w <- c(0.5, 0.5 + d)
    as_is <- d < 1e-12
    for (m in methods[4:6]) {
      ids <- resample(w, 2, m)
      if (as_is) expect_identical(ids, 1:2, label = paste(d, m)) else expect_identical(ids[1], 2L, label = paste(d, m))
    }
    expect_identical(inverse_cdf(w, 0.5), if (as_is) 1L else 2L, label = d)
    expect_identical(ess(w) == c_value("ess_R", w), as_is, label = d)
  }
})

test_that("the diagnostics of weights far from adding up to 1 neither overflow nor underflow", {
  # Their squares or their sum leave the range of doubles; the diagnostics are
  # those of the normalised weights all the same.
  for (scale in c(1e-300, 1e-160, 1e150, 1e300)) {
    w <- c(1, 3, 0, 4) * scale
    label <- format(scale)
    expect_equal(ess(w), 64 / 26, tolerance = 1e-14, label = label)
    expect_equal(cov2(w), cov2(c(1, 3, 0, 4)), tolerance = 1e-14, label = label)
    expect_equal(entropy(w), entropy(c(1, 3, 0, 4) / 8), tolerance = 1e-14, label = label)
  }
  expect_identical(ess(c(1.5e308, 1.5e308)), 2)
  expect_identical(entropy(c(1.5e308, 0, 1.5e308)), 1)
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

test_that("renormalize gives the weights of renormalize_R, without overflow", {
  expect_identical(renormalize(c(a = 1L, b = 3L)), c(a = 0.25, b = 0.75))
  w <- rexp(50)
  expect_identical(renormalize(w), c_renormalize(w, FALSE))
  expect_identical(renormalize(log(w) - 900, log = TRUE), c_renormalize(log(w) - 900, TRUE))
  expect_identical(renormalize(c(1000, 1000), log = TRUE), c(0.5, 0.5))
  expect_identical(renormalize(c(-Inf, 0), log = TRUE), c(0, 1))
  # The sum of these overflows; the ratios to the largest weight do not.
  expect_identical(renormalize(c(1e308, 1e308, 1e308, 1e308)), rep(0.25, 4))
  expect_identical(renormalize(rep(8e307, 4)), rep(0.25, 4))  # each weight below xmax / 2
  expect_identical(renormalize(c(5e-324, 1e-323)), c(1, 2) / 3)
})

test_that("the diagnostics are those of the normalised weights", {
  cases <- list(
    list(w = rep(0.25, 4), ess = 4, cov2 = 0, entropy = 2),
    list(w = c(0.75, 0.25), ess = 1.6, cov2 = 0.5, entropy = 0.811278124459133),
    list(w = c(0.5, 0.25, 0.25, 0), ess = 8 / 3, cov2 = 2 / 3, entropy = 1.5))
  f <- list(ess = ess, cov2 = cov2, entropy = entropy)
  for (case in cases) for (name in names(f)) {
    label <- paste(name, deparse(case$w))
    expect_equal(f[[name]](case$w), case[[name]], tolerance = 1e-14, label = label)
    expect_equal(f[[name]](case$w * 7), case[[name]], tolerance = 1e-14, label = label)
    # log(w) - 800 keeps about 13 digits of log(w)
    expect_equal(f[[name]](log(case$w) - 800, log = TRUE), case[[name]], tolerance = 1e-12, label = label)
    # Weights that add up to exactly 1 give the .C face's value (with the
    # 0 log 0 = 0 of entropy, where entropy_R gives NaN).
    if (all(case$w > 0) || name != "entropy")
      expect_identical(f[[name]](case$w), c_value(paste0(name, "_R"), case$w), label = label)
  }
  expect_identical(ess(5), 1)
  expect_identical(cov2(5), NaN)
  expect_identical(entropy(5), 0)
})

test_that("every bad argument is refused with a message that names it", {
  w <- c(0.2, 0.8)
  bad <- list(
    # the weights, in every function that takes them
    list(quote(resample("a")), "'w' must be a numeric vector, not character"),
    list(quote(resample(list(1, 2))), "'w' must be a numeric vector, not list"),
    list(quote(resample(factor(1:2))), "'w' must be a numeric vector, not factor"),
    list(quote(resample(TRUE)), "'w' must be a numeric vector, not logical"),
    list(quote(resample(numeric(0))), "'w' must hold at least one weight"),
    list(quote(resample(c(1, NA, 2))), "'w' has NA at position 2"),
    list(quote(resample(c(1, 2, NaN))), "'w' has NaN at position 3"),
    list(quote(resample(c(1, -0.5, -1))), "'w' has a negative weight at position 2 (-0.5)"),
    list(quote(resample(c(1, -0.5, 2))), "'w' has a negative weight at position 2 (-0.5)"),  # a sum in range
    list(quote(resample(c(1, 2, Inf))), "'w' has an infinite weight at position 3"),
    list(quote(resample(c(1, -Inf))), "'w' has a negative weight at position 2 (-Inf)"),
    list(quote(resample(c(0, 0, 0))), "'w' has no weight above 0"),
    list(quote(resample(c(0, NA), log = TRUE)), "'w' has NA at position 2"),
    list(quote(resample(c(NaN, 0), log = TRUE)), "'w' has NaN at position 1"),
    list(quote(resample(c(0, 1, Inf), log = TRUE)), "'w' has a log-weight of +Inf at position 3"),
    list(quote(resample(c(-Inf, -Inf), log = TRUE)), "'w' has no weight above 0: every log-weight is -Inf"),
    list(quote(inverse_cdf(c(1, NA), 0.5)), "'w' has NA at position 2"),
    list(quote(renormalize(c(0, -1))), "'w' has a negative weight at position 2 (-1)"),
    list(quote(renormalize(c(-1, -2))), "'w' has a negative weight at position 1 (-1)"),  # a negative sum
    list(quote(renormalize(c(1, NA))), "'w' has NA at position 2"),
    list(quote(renormalize(c(1, Inf))), "'w' has an infinite weight at position 2"),
    list(quote(renormalize(c(-1, 1))), "'w' has a negative weight at position 1 (-1)"),  # a zero sum
    list(quote(renormalize(c(0, 0))), "'w' has no weight above 0"),
    list(quote(renormalize(c(1, NaN, -1))), "'w' has NaN at position 2"),
    list(quote(ess(numeric(0))), "'w' must hold at least one weight"),
    list(quote(resample(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(renormalize(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(inverse_cdf(numeric(0), 0.5)), "'w' must hold at least one weight"),
    list(quote(cov2(numeric(0), log = TRUE)), "'w' must hold at least one weight"),
    list(quote(entropy(numeric(0))), "'w' must hold at least one weight"),
    list(quote(cov2("a")), "'w' must be a numeric vector, not character"),
    list(quote(entropy(c(0, 0))), "'w' has no weight above 0"),
    list(quote(ess(c(0, Inf), log = TRUE)), "'w' has a log-weight of +Inf at position 2"),
    # the number of indices
    list(quote(resample(w, -1)), "'n' must be a single whole number from 0 to 2147483647, not -1"),
    list(quote(resample(w, 1.5)), "'n' must be a single whole number from 0 to 2147483647, not 1.5"),
    list(quote(resample(w, NA_real_)), "not NA"),
    list(quote(resample(w, NA)), "'n' must be a single whole number from 0 to 2147483647, not NA"),
    list(quote(resample(w, c(2, 3))), "'n' must be a single whole number from 0 to 2147483647, not 2 values"),
    list(quote(resample(w, "3")), "'n' must be a single whole number from 0 to 2147483647, not a character vector"),
    list(quote(resample(w, NULL)), "'n' must be a single whole number from 0 to 2147483647, not NULL"),
    list(quote(resample(w, 2^31)), "not 2147483648"),
    list(quote(resample(w, Inf)), "not Inf"),
    # the method
    list(quote(resample(w, method = "foo")), "'method' must be one of \"stratified\", \"multinomial\", \"systematic\", \"residual-stratified\", \"residual-multinomial\", \"residual-systematic\"; not \"foo\""),
    list(quote(resample(w, method = "residual")), "'method' \"residual\" is ambiguous: it abbreviates \"residual-stratified\", \"residual-multinomial\", \"residual-systematic\""),
    list(quote(resample(w, method = "res")), "'method' \"res\" is ambiguous"),
    list(quote(resample(w, 0, method = "foo")), "'method' must be one of"),  # n = 0 still checks the method
    list(quote(resample(w, 3.0000000000000004)), "not 3.0000000000000004"),
    list(quote(resample(w, method = "")), "not \"\""),
    list(quote(resample(w, method = 3)), "'method' must be one of"),
    list(quote(resample(w, method = NA_character_)), "'method' must be one of"),
    list(quote(resample(w, method = c("systematic", "stratified"))), "'method' must be one of"),
    # the log flag
    list(quote(resample(w, log = NA)), "'log' must be TRUE or FALSE"),
    list(quote(renormalize(w, log = "yes")), "'log' must be TRUE or FALSE"),
    list(quote(ess(w, log = c(TRUE, TRUE))), "'log' must be TRUE or FALSE"),
    list(quote(entropy(w, log = 1)), "'log' must be TRUE or FALSE"),
    # the points
    list(quote(inverse_cdf(w, c(0.5, NA))), "'u' has NA at position 2; points must lie in [0, 1]"),
    list(quote(inverse_cdf(w, c(0.5, NaN))), "'u' has NaN at position 2"),
    list(quote(inverse_cdf(w, c(0.2, -0.1))), "'u' has -0.1 at position 2"),
    list(quote(inverse_cdf(w, c(0, 1, 1.5))), "'u' has 1.5 at position 3"),
    list(quote(inverse_cdf(w, "a")), "'u' must be a numeric vector, not character"))
  for (case in bad)
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = deparse(case[[1]]))

  # Numbers whose class says they are not numbers are refused by every
  # function, for every n and with log = TRUE too.
  calls <- list(resample = function(x) resample(x), "resample, n = 0" = function(x) resample(x, 0),
                "resample, log" = function(x) resample(x, log = TRUE),
                inverse_cdf = function(x) inverse_cdf(x, 0.5), renormalize = function(x) renormalize(x),
                ess = function(x) ess(x), "ess, log" = function(x) ess(x, log = TRUE), cov2 = function(x) cov2(x),
                entropy = function(x) entropy(x), "entropy, log" = function(x) entropy(x, log = TRUE))
  classed <- list(difftime = as.difftime(c(1, 3), units = "secs"), Date = as.Date("2020-01-01") + c(1, 3),
                  POSIXct = as.POSIXct(c(1, 3), origin = "1970-01-01", tz = "UTC"), factor = factor(c(1, 3)))
  for (f in names(calls)) for (cl in names(classed))
    expect_error(calls[[f]](classed[[cl]]), sprintf("'w' must be a numeric vector, not %s", cl), fixed = TRUE,
                 label = paste(f, cl))
  expect_error(inverse_cdf(c(1, 3), as.difftime(0.5, units = "secs")), "'u' must be a numeric vector, not difftime",
               fixed = TRUE)

  # Vectors longer than a 32-bit count: the length check, with a number.
  expect_error(tavrin:::check_length(2^31, "w"), "'w' has 2147483648 elements; a 32-bit count holds at most 2147483647", fixed = TRUE)
  expect_identical(tavrin:::check_length(.Machine$integer.max, "u"), .Machine$integer.max)
})
