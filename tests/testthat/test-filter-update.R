# update() against one filter over all the observations, and what record()
# is given.

test_that("a filter updated with new observations is the filter of all of them, to the last bit", {
  init2 <- function(n) cbind(level = rnorm(n, 1100, 150), slope = rnorm(n, 0, 5))
  move2 <- function(x, t) cbind(x[, 1] + x[, 2] + rnorm(nrow(x), 0, 30), x[, 2] + rnorm(nrow(x), 0, 2))
  ld2 <- function(y_t, x, t) dnorm(y_t[1], x[, 1], 120, log = TRUE) + dnorm(y_t[2], x[, 2], 10, log = TRUE)
  # A proposal that draws the level nearer the observation: the increment of
  # its log-weight is that of the move it replaces.
  near <- function(x, y_t, t) {
    m <- cbind(x[, 1] + x[, 2], x[, 2])
    level <- rnorm(nrow(x), (m[, 1] + y_t[1] / 4) / 1.25, 30)
    moved <- cbind(level = level, slope = m[, 2] + rnorm(nrow(x), 0, 2))
    list(x = moved, log_weight = dnorm(level, m[, 1], 30, log = TRUE) -
                                 dnorm(level, (m[, 1] + y_t[1] / 4) / 1.25, 30, log = TRUE))
  }
  two <- cbind(flow = as.numeric(Nile), change = c(0, diff(Nile)))
  level_above <- function(x, w, t) c(above = sum(w[(if (is.matrix(x)) x[, 1] else x) > 1000]), t = t)
  cases <- list(
    # a time series with the history and record(), at three thresholds, and
    # in three pieces
    list(y = Nile, at = 50, threshold = 0.5, history = TRUE, record = level_above),
    list(y = Nile, at = c(20, 75), threshold = 0.5, history = TRUE, record = function(x, w, t) sum(w * x)),
    list(y = Nile, at = 50, threshold = 0, history = TRUE),
    list(y = Nile, at = 50, threshold = 1, history = TRUE),
    # a matrix of observations and states, a guided filter, a list of observations
    list(y = two, at = 33, threshold = 0.5, history = TRUE, init = init2, transition = NULL, proposal = near,
         log_density = ld2, record = level_above),
    list(y = as.list(as.numeric(Nile)), at = 61, threshold = 0.5),
    # a data frame whose new rows come with their columns in another order
    list(y = as.data.frame(two), at = 50, threshold = 0.5, init = init2, log_density = ld2, transition = move2,
         swap = TRUE),
    list(y = two, at = 50, threshold = 0.5, init = init2, log_density = ld2, transition = move2, swap = TRUE),
    # runs, each going on from its own stream
    list(y = as.numeric(Nile), at = 40, threshold = 0.5, history = TRUE, runs = 3))
  for (case in cases) {
    label <- paste(class(case$y)[1], paste(case$at, collapse = "+"), case$threshold, case$runs)
    args <- utils::modifyList(list(init = nile$init, transition = nile$transition, log_density = nile$log_density,
                                   n = 150, threshold = case$threshold, history = isTRUE(case$history),
                                   record = case$record, runs = if (is.null(case$runs)) 1 else case$runs,
                                   progress = FALSE),
                              case[intersect(names(case), c("init", "transition", "log_density", "proposal"))],
                              keep.null = TRUE)
    rows <- NROW(case$y)
    piece <- function(from, to) {
      if (is.ts(case$y)) return(stats::window(case$y, start = stats::time(case$y)[from], end = stats::time(case$y)[to]))
      if (is.data.frame(case$y) || is.matrix(case$y))
        return(if (from > 1 && isTRUE(case$swap)) case$y[from:to, 2:1] else case$y[from:to, , drop = FALSE])
      case$y[from:to]
    }
    cuts <- c(0, case$at, rows)
    set.seed(9)
    updated <- quietly(do.call(particle_filter, c(list(y = piece(1, cuts[2])), args)))
    for (k in 2:(length(cuts) - 1))
      updated <- quietly(update(updated, piece(cuts[k] + 1, cuts[k + 1]), progress = FALSE))
    after_updated <- runif(1)
    set.seed(9)
    whole <- quietly(do.call(particle_filter, c(list(y = case$y), args)))
    expect_identical(runif(1), after_updated, label = label)
    if (is.data.frame(case$y)) {
      expect_identical(updated$loglik_steps, whole$loglik_steps, label = label)
      expect_equal(updated$y, whole$y, ignore_attr = "row.names", label = label)  # rbind() renames the rows
      updated$y <- whole$y
    }
    expect_identical(updated, whole, label = label)
  }
})

test_that("record() is called once per time with the particles and normalised weights before resampling", {
  calls <- integer(0)
  first <- function(x, w, t) {
    calls <<- c(calls, t)
    c(total = sum(w), mean = sum(w * x), w1 = w[1], x1 = x[1])
  }
  set.seed(2)
  pf <- quietly(with(nile, particle_filter(y, init, transition, log_density, n = 200, record = first, history = TRUE)))
  expect_identical(calls, 1:100)
  expect_identical(dim(pf$recorded), c(100L, 4L))
  expect_equal(pf$recorded[, "total"], rep(1, 100), tolerance = 1e-12)
  expect_equal(pf$recorded[, "mean"], pf$mean)
  expect_equal(pf$recorded[, "w1"], exp(pf$history$log_weights[, 1]))
  expect_identical(pf$recorded[, "x1"], vapply(pf$history$particles, `[[`, numeric(1), 1L))
  expect_true(any(pf$resampled))  # the weights before resampling are not all 1 / n
  d <- as.data.frame(pf)
  expect_identical(d$recorded.mean, pf$recorded[, "mean"])
  # One unnamed number a time gives a vector; a collapse leaves NA from the
  # time it happens, at which record() is not called.
  calls <- integer(0)
  one <- function(x, w, t) { calls <<- c(calls, t); sum(w * x^2) }
  ld <- function(y_t, x, t) if (t == 4) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  expect_warning(gone <- particle_filter(1:6, function(n) rnorm(n), function(x, t) x + rnorm(length(x)), ld,
                                         n = 20, record = one), "collapsed at t = 4")
  expect_identical(calls, 1:3)
  expect_true(is.vector(gone$recorded) && length(gone$recorded) == 6)
  expect_identical(is.na(gone$recorded), rep(c(FALSE, TRUE), each = 3))
  expect_identical(as.data.frame(gone)$recorded, gone$recorded)
})

test_that("runs with a history, and their update, are the same on a multisession plan as on a sequential one", {
  skip_if(light, "starts R workers")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  go <- function() {
    set.seed(13)
    first <- quietly(with(nile, particle_filter(y[1:60], init, transition, log_density, n = 80, history = TRUE, runs = 4)))
    list(first = first, all = quietly(update(first, nile$y[61:100])), after = runif(1))
  }
  future::plan(future::sequential)
  a <- go()
  future::plan(future::multisession, workers = 2)
  b <- go()
  expect_identical(b, a)
  expect_length(b$all[[4]]$history$particles, 100)
})
