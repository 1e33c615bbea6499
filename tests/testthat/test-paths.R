# The history of particle_filter() against what the filter did, and paths()
# against exact answers: the Rauch-Tung-Striebel smoother of the Nile's
# local-level model, and the exact distribution of a backward draw over a few
# particles.

# The Nile from a prior of sd(Nile) rather than the nearly diffuse one of
# StructTS, so that the first times have enough particles of weight for a
# Monte Carlo error to be estimated there.
nile_smooth <- local({
  P1 <- var(nile$y)
  k <- kalman_filter(nile$y, 1, 1, nile$q, nile$r, nile$a0, P1)
  list(P1 = P1, init = function(n) rnorm(n, nile$a0, sqrt(P1)),
       log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(nile$q), log = TRUE),
       exact = list(mean = k$smoothed_mean, sd = sqrt(k$smoothed_var)))
})

# The paths of independent runs against the smoother at the given times: at
# each time the mean of all the paths within `bounds[1]` smoothed sds of the
# smoothed mean, and the root of the mean over the runs of the variance of
# each run's paths within a ratio `bounds[2]` of the smoothed sd.  The bounds
# are about 1.5 times the largest errors over 30 seeds, which for 20 runs of
# 500 particles and 20 paths each (10, 200 and 10 under TAVRIN_TEST_LIGHT)
# are, for the mean and the sd: 0.23 and 0.18 (light: 0.59 and 0.31) for
# backward paths at every time, 0.18 and 0.11 (0.34 and 0.24) for the
# genealogy at the last ten times.
expect_smoothed <- function(p, times, bounds) {
  exact <- nile_smooth$exact
  m <- rowMeans(vapply(p, function(a) rowMeans(a)[times], numeric(length(times))))
  v <- rowMeans(vapply(p, function(a) apply(a, 1, var)[times], numeric(length(times))))
  expect_lt(max(abs(m - exact$mean[times]) / exact$sd[times]), bounds[1])
  expect_lt(max(abs(sqrt(v) / exact$sd[times] - 1)), bounds[2])
}

test_that("backward paths of independent filters give the smoothed means and sds at every time", {
  runs <- if (light) 10 else 20
  set.seed(11)
  filters <- with(nile, particle_filter(y, nile_smooth$init, transition, log_density, n = if (light) 200 else 500,
                                        history = TRUE, runs = runs))
  p <- paths(filters, k = if (light) 10 else 20, method = "backward", log_transition = nile_smooth$log_transition)
  expect_length(p, runs)
  expect_identical(dim(p[[1]]), c(100L, if (light) 10L else 20L))
  expect_smoothed(p, 1:100, if (light) c(0.9, 0.45) else c(0.35, 0.27))
})

test_that("genealogy paths give the smoothed means and sds near the last time", {
  set.seed(12)
  filters <- with(nile, particle_filter(y, nile_smooth$init, transition, log_density, n = if (light) 200 else 500,
                                        history = TRUE, runs = if (light) 10 else 20))
  expect_smoothed(paths(filters, k = if (light) 10 else 20), 91:100, if (light) c(0.5, 0.35) else c(0.27, 0.17))
})

# Three particles at each of two times: a path is a pair (i at t = 1, j at
# t = 2) with the exact chance W_2(j) W_1(i) f(x_2(j) | x_1(i)) /
# sum_i' W_1(i') f(x_2(j) | x_1(i')).  Each of 30000 backward paths (5000
# under TAVRIN_TEST_LIGHT) is one draw of a pair; the genealogy's pairs
# follow the recorded parents.
test_that("a backward draw and the final draw take the exact chances", {
  set.seed(3)
  pf <- particle_filter(c(0.2, 1.5), function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                        function(y_t, x, t) dnorm(y_t, x, 0.7, log = TRUE), n = 3, threshold = 0, history = TRUE)
  h <- pf$history
  W <- exp(h$log_weights)
  f <- outer(h$particles[[1]], h$particles[[2]], function(a, b) dnorm(b, a, 1))  # f[i, j]
  back <- W[1, ] * f
  exact <- sweep(back, 2, colSums(back), "/") * rep(W[2, ], each = 3)
  k <- if (light) 5000 else 30000
  p <- paths(pf, k, "backward", function(x_next, x, t) dnorm(x_next, x, 1, log = TRUE))
  pairs <- table(factor(match(p[1, ], h$particles[[1]]), 1:3), factor(match(p[2, ], h$particles[[2]]), 1:3)) / k
  expect_lt(max(abs(pairs - exact) / sqrt(exact * (1 - exact) / k)), 4.5)
  g <- paths(pf, k)
  ends <- match(g[2, ], h$particles[[2]])
  expect_identical(match(g[1, ], h$particles[[1]]), h$ancestors[2, ends])
  finals <- tabulate(ends, 3) / k
  expect_lt(max(abs(finals - W[2, ]) / sqrt(W[2, ] * (1 - W[2, ]) / k)), 4.5)
})

test_that("the history holds the particles as weighed, their log-weights and parents, as the filter resampled", {
  y <- nile$y[1:30]
  move <- function(x, t) x + (y[t] - y[t - 1])  # no noise: a particle is its parent moved
  n <- 300L
  set.seed(4)
  pf <- particle_filter(y, nile_smooth$init, move, nile$log_density, n = n, threshold = 0.99, history = TRUE)
  h <- pf$history
  expect_true(sum(pf$resampled) >= 10 && !all(pf$resampled))
  expect_identical(dim(h$log_weights), c(30L, n))
  expect_identical(dim(h$ancestors), c(30L, n))
  expect_type(h$ancestors, "integer")
  expect_true(all(is.na(h$ancestors[1, ])))
  for (t in 2:30) {
    # Systematic resampling gives particle k floor(n W_k) or ceiling(n W_k) children.
    nW <- n * exp(h$log_weights[t - 1, ])
    children <- tabulate(h$ancestors[t, ], n)
    if (pf$resampled[t - 1]) expect_true(all(children >= floor(nW - 1e-9) & children <= ceiling(nW + 1e-9)), label = t)
    else expect_identical(h$ancestors[t, ], seq_len(n), label = t)
    expect_identical(h$particles[[t]], move(h$particles[[t - 1]][h$ancestors[t, ]], t), label = t)
    carried <- if (pf$resampled[t - 1]) 0 else h$log_weights[t - 1, ]
    expect_equal(h$log_weights[t, ], log(renormalize(carried + nile$log_density(y[t], h$particles[[t]], t), log = TRUE)),
                 label = t)
  }
  W <- exp(h$log_weights)
  expect_equal(pf$mean, vapply(1:30, function(t) sum(W[t, ] * h$particles[[t]]), numeric(1)))
  expect_equal(pf$ess, apply(W, 1, ess))
  expect_identical(pf$particles, h$particles[[30]][h$final_ancestors])
  # The genealogy collapses going back: n distinct ancestors at the last
  # time, fewer before, never more; without resampling, n at every time.
  counts <- tavrin:::lineage_counts(h)
  expect_identical(counts[30], n)
  expect_true(all(diff(counts) >= 0) && counts[1] < n)
  set.seed(4)
  kept <- particle_filter(y, nile_smooth$init, move, nile$log_density, n = n, threshold = 0, history = TRUE)
  expect_identical(tavrin:::lineage_counts(kept$history), rep(n, 30))
  # A filter that collapses at t = 12 keeps the history before it in full,
  # the particles as moved at 12 with log-weights of -Inf, and nothing after.
  ld <- function(y_t, x, t) if (t == 12) rep(-Inf, length(x)) else nile$log_density(y_t, x, t)
  set.seed(4)
  expect_warning(gone <- particle_filter(y, nile_smooth$init, move, ld, n = n, threshold = 0.99, history = TRUE),
                 "collapsed at t = 12")
  g <- gone$history
  expect_identical(g$particles[1:11], h$particles[1:11])
  expect_identical(g$log_weights[1:11, ], h$log_weights[1:11, ])
  expect_identical(g$particles[[12]], h$particles[[12]])
  expect_identical(g$log_weights[12, ], rep(-Inf, n))
  expect_identical(g$ancestors[1:12, ], h$ancestors[1:12, ])
  expect_true(all(vapply(g$particles[13:30], is.null, logical(1))))
  expect_true(all(is.na(g$log_weights[13:30, ])) && all(is.na(g$ancestors[13:30, ])))
  expect_identical(is.na(tavrin:::lineage_counts(g)), rep(c(FALSE, TRUE), c(12, 18)))
  # print() gives the size of the history, 8 T n (d + 1.5) bytes; plot()
  # draws a third panel.
  expect_output(print(pf), "history kept: 30 times of 300 particles (175.8 Kb)", fixed = TRUE)
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  expect_identical(plot(pf), pf)
  expect_silent(plot(gone))
  grDevices::dev.off()
  unlink(png_file)
})

test_that("the same seed gives the same filter with and without the history, for one run and for many", {
  flat2 <- function(n) cbind(level = rnorm(n, 1000, 100), slope = rnorm(n))
  move2 <- function(x, t) cbind(x[, 1] + x[, 2], x[, 2]) + matrix(rnorm(2 * nrow(x), 0, c(20, 1)), ncol = 2, byrow = TRUE)
  ld2 <- function(y_t, x, t) dnorm(y_t, x[, 1], 120, log = TRUE)
  cases <- list(list(init = nile$init, transition = nile$transition, log_density = nile$log_density, threshold = 0.5, runs = 1),
                list(init = nile$init, transition = nile$transition, log_density = nile$log_density, threshold = 1, runs = 3),
                list(init = flat2, transition = move2, log_density = ld2, threshold = 0.5, runs = 1))
  for (case in cases) {
    run <- function(history) {
      set.seed(6)
      out <- quietly(particle_filter(nile$y[1:40], case$init, case$transition, case$log_density, n = 100,
                                     threshold = case$threshold, runs = case$runs, history = history))
      list(filter = out, after = runif(1))
    }
    without <- run(FALSE)
    with <- run(TRUE)
    expect_identical(with$after, without$after)
    strip <- function(f) { f$history <- NULL; f }
    if (case$runs == 1) expect_identical(strip(with$filter), without$filter)
    else expect_identical(lapply(with$filter, strip), unclass(without$filter))
    kept <- if (case$runs == 1) list(with$filter) else with$filter
    expect_true(all(vapply(kept, function(f) length(f$history$particles) == 40, logical(1))))
  }
})

test_that("paths of a state of several components run through the recorded particles", {
  A <- matrix(c(1, 0, 1, 1), 2)
  init <- function(n) cbind(level = rnorm(n, 1000, 100), slope = rnorm(n, 0, 5))
  transition <- function(x, t) {
    moved <- x %*% t(A) + cbind(rnorm(nrow(x), 0, 20), rnorm(nrow(x), 0, 2))
    colnames(moved) <- colnames(x)
    moved
  }
  log_density <- function(y_t, x, t) dnorm(y_t, x[, "level"], 120, log = TRUE)
  seen <- list()
  log_transition <- function(x_next, x, t) {
    seen[[length(seen) + 1L]] <<- list(shape = dim(x_next), names = colnames(x_next), t = t, n = nrow(x))
    mean <- x %*% t(A)
    dnorm(x_next[, "level"], mean[, 1], 20, log = TRUE) + dnorm(x_next[, "slope"], mean[, 2], 2, log = TRUE)
  }
  set.seed(7)
  pf <- particle_filter(nile$y[1:25], init, transition, log_density, n = 200, history = TRUE)
  h <- pf$history
  row_of <- function(x, state) which(x[, 1] == state[1] & x[, 2] == state[2])[1]
  set.seed(8)
  g <- paths(pf, k = 6)
  set.seed(8)
  b <- paths(pf, k = 6, method = "back", log_transition = log_transition)
  for (p in list(g, b)) {
    expect_identical(dim(p), c(25L, 2L, 6L))
    expect_identical(dimnames(p)[[2]], c("level", "slope"))
  }
  # Under one seed the two methods end the paths in the same particles.
  expect_identical(b[25, , ], g[25, , ])
  for (j in 1:6) {
    id <- row_of(h$particles[[25]], g[25, , j])
    for (t in 24:1) {
      id <- h$ancestors[t + 1, id]
      expect_identical(g[t, , j], h$particles[[t]][id, ], label = paste(t, j))
    }
    expect_false(any(vapply(1:25, function(t) is.na(row_of(h$particles[[t]], b[t, , j])), logical(1))), label = j)
  }
  # log_transition sees one state as a 1-row matrix with the particles'
  # names, and the n particles of the time before, from t = 25 down to 2.
  expect_length(seen, 6 * 24)
  expect_identical(unique(lapply(seen, `[[`, "shape")), list(c(1L, 2L)))
  expect_identical(unique(lapply(seen, `[[`, "names")), list(c("level", "slope")))
  expect_identical(unique(vapply(seen, `[[`, integer(1), "t")), 25:2)
  expect_identical(unique(vapply(seen, `[[`, integer(1), "n")), 200L)
  # The default method is the first of the table, and the help's usage lists
  # the table's names.
  expect_identical(eval(formals(tavrin:::paths.tavrin_filter)$method), names(tavrin:::path_methods))
})

test_that("bad arguments to paths() and update(), and bad log_transition results, stop with a message that names them", {
  set.seed(1)
  y <- c(1, 2, 3, 2, 4, 3, 5, 4)
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  lt <- function(x_next, x, t) dnorm(x_next, x, log = TRUE)
  at <- function(when, value) function(x_next, x, t) if (t == when) value else lt(x_next, x, t)
  pf <- quietly(particle_filter(y, init, tr, ld, n = 10, history = TRUE))
  runs <- quietly(particle_filter(y, init, tr, ld, n = 10, history = TRUE, runs = 2))
  plain <- quietly(particle_filter(y, init, tr, ld, n = 10))
  gone <- suppressWarnings(particle_filter(y, init, tr, function(y_t, x, t) if (t == 3) rep(-Inf, 10) else ld(y_t, x, t),
                                           n = 10, history = TRUE))
  frame <- particle_filter(data.frame(a = y, b = y), init, tr, function(y_t, x, t) ld(y_t[[1]], x, t), n = 10)
  named <- particle_filter(cbind(a = y, b = y), init, tr, function(y_t, x, t) ld(y_t[[1]], x, t), n = 10)
  yts <- ts(y, start = 2001)
  pts <- particle_filter(yts, init, tr, ld, n = 10)
  cases <- list(
    # paths(): the filter, k, the method, log_transition
    list(call = quote(paths(plain)), msg = "paths(): the filter has no history; run particle_filter() with history = TRUE"),
    list(call = quote(paths(gone)), msg = "paths(): the filter collapsed at t = 3; no path goes through all its times"),
    list(call = quote(paths(pf, k = 0)), msg = "paths(): 'k' must be a single whole number from 1 to 2147483647, not 0"),
    list(call = quote(paths(pf, k = 2.5)), msg = "paths(): 'k' must be a single whole number from 1 to 2147483647, not 2.5"),
    list(call = quote(paths(pf, k = c(1, 2))), msg = "paths(): 'k' must be a single whole number from 1 to 2147483647, not 2 values"),
    list(call = quote(paths(pf, method = "forward")), msg = "paths(): 'method' must be one of \"genealogy\", \"backward\"; not \"forward\""),
    list(call = quote(paths(pf, method = NA)), msg = "paths(): 'method' must be one of \"genealogy\", \"backward\"; not NA"),
    list(call = quote(paths(pf, method = "backward")), msg = "paths(): method \"backward\" needs 'log_transition', function(x_next, x, t)"),
    list(call = quote(paths(pf, method = "b", log_transition = 5)), msg = "paths(): 'log_transition' must be a function, not 1 value"),
    list(call = quote(paths(pf, 2, log_transition = lt)),
         msg = "paths(): 'log_transition' is used only by method = \"backward\"; give that method, or leave it out for the genealogy"),
    list(call = quote(paths(pf, 2, "genealogy", lt, 7)), msg = "paths(): unknown argument #1"),
    list(call = quote(paths(pf, kk = 2)), msg = "paths(): unknown argument 'kk'"),
    list(call = quote(paths(pf, 2, "backward", function(x_next, x, t) numeric(9))),
         msg = "paths(): log_transition returned 9 values at t = 8; expected 10"),
    list(call = quote(paths(pf, 2, "backward", function(x_next, x, t) as.character(x))),
         msg = "paths(): log_transition returned a character vector at t = 8; expected 10"),
    list(call = quote(paths(pf, 2, "backward", at(5, c(0, 0, NA, rep(0, 7))))),
         msg = "paths(): log_transition returned NA at t = 5 (particle 3); expected numbers below +Inf"),
    list(call = quote(paths(pf, 2, "backward", at(6, c(rep(0, 9), NaN)))), msg = "paths(): log_transition returned NaN at t = 6 (particle 10)"),
    list(call = quote(paths(pf, 2, "backward", at(2, c(Inf, rep(0, 9))))), msg = "paths(): log_transition returned +Inf at t = 2 (particle 1)"),
    list(call = quote(paths(pf, 2, "backward", at(4, rep(-Inf, 10)))),
         msg = "paths(): every backward weight is 0 at t = 3 (path 1): log_transition gives -Inf at t = 4 from every particle of positive weight at t = 3"),
    list(call = quote(paths(pf, 2, "backward", function(x_next, x, t) if (t == 7) stop("boom") else lt(x_next, x, t))),
         msg = "log_transition() failed at t = 7: boom"),
    list(call = quote(paths(runs, 2, "backward", function(x_next, x, t) stop("boom"))), msg = "log_transition() failed at t = 8 (run 1): boom"),
    list(call = quote(paths(runs, 2, "backward", at(8, numeric(3)))), msg = "paths(): log_transition returned 3 values at t = 8; expected 10, one per particle (run 1)"),
    # update(): the observations, extra arguments, a filter that cannot go on
    list(call = quote(update(pf, matrix(1, 3, 2))), msg = "update(): 'y' must be a vector, as the filter's observations are, not a 3 x 2 matrix"),
    list(call = quote(update(pf, list(1, 2))), msg = "update(): 'y' must be a vector, as the filter's observations are, not a list of 2"),
    list(call = quote(update(pf, numeric(0))), msg = "update(): 'y' holds no observations"),
    list(call = quote(update(pf)), msg = "update(): 'y' is missing: give the new observations to filter"),
    list(call = quote(update(runs)), msg = "update(): 'y' is missing: give the new observations to filter"),
    list(call = quote(update(frame, data.frame(c = 1:2, d = 3:4))),
         msg = "update(): 'y' must be a data frame of 2 columns named a, b, as the filter's observations are, not one named c, d"),
    list(call = quote(update(frame, cbind(a = 1:2, b = 3:4))),
         msg = "update(): 'y' must be a data frame of 2 columns named a, b, as the filter's observations are, not a 2 x 2 matrix"),
    list(call = quote(update(named, cbind(a = 1:2, c = 3:4))),
         msg = "update(): 'y' must be a matrix of 2 columns named a, b, as the filter's observations are, not one named a, c"),
    list(call = quote(update(pf, 1:3, log_density = ld)), msg = "update(): unknown argument 'log_density'"),
    list(call = quote(update(pts, ts(1:3, start = 2010))),
         msg = "update(): 'y' is a time series from 2010 at frequency 1; the filter's observations go on from 2009 at frequency 1"),
    list(call = quote(update(pts, ts(1:3, start = 2009, frequency = 4))),
         msg = "update(): 'y' is a time series from 2009 at frequency 4; the filter's observations go on from 2009 at frequency 1"),
    list(call = quote(update(pf, 1:3, n = 20)), msg = "update(): unknown argument 'n'"),
    list(call = quote(update(pf, 1:3, progress = NA)), msg = "update(): 'progress' must be TRUE or FALSE"),
    list(call = quote(update(gone, 1:3)), msg = "update(): the filter collapsed at t = 3; it cannot go on"),
    list(call = quote(update(structure(pf[setdiff(names(pf), "model")], class = "tavrin_filter"), 1:3)),
         msg = "update(): the filter keeps no model to go on with; run it again with particle_filter()"),
    list(call = quote(update(structure(lapply(runs, function(f) { f$stream <- NULL; f }), class = "tavrin_filters"), 1:3)),
         msg = "update(): the runs keep no random streams to go on from; run particle_filter(runs = ) again"),
    list(call = quote(update(quietly(particle_filter(y, init, tr, ld, n = 10, record = function(x, w, t) if (t < 9) 1 else 1:2)), 9:10)),
         msg = "record returned 2 values at t = 9; expected 1, as at its first call"))
  for (case in cases) expect_error(eval(case$call), case$msg, fixed = TRUE, label = case$msg)
})

# paths() against the law of its draws given the filter: the final particles
# by the weights of the last time before its resampling, and backward paths
# over several times, one uniform for each path and time, path j taking the
# j-th.  dsum() is in helper-native.R, light in helper-models.R.

# A few particles that stay distinct (each moves by its own noise), so that
# a path's state names its particle at every time.
few_particles <- function(y, n, threshold, log_density = function(y_t, x, t) dnorm(y_t, x, 0.7, log = TRUE))
  particle_filter(y, function(n) rnorm(n), function(x, t) x + rnorm(length(x)), log_density, n = n,
                  threshold = threshold, history = TRUE)
unit_transition <- function(x_next, x, t) dnorm(x_next, x, 1, log = TRUE)

# The particle of each time that each path goes through: a T x k matrix.
path_ids <- function(p, h) t(vapply(seq_len(nrow(p)), function(t) match(p[t, ], h$particles[[t]]), integer(ncol(p))))

test_that("the final particles are drawn by the weights of the last time before it resampled", {
  # At t = 3 the log-density gives the three particles weights 0.01, 0.98
  # and 0.01; at threshold 1 the filter resamples them, and the final
  # particles are mostly the second.  The paths end in particle i of the
  # history with chance 0.01, 0.98, 0.01, not a third each.
  shares <- c(0.01, 0.98, 0.01)
  ld <- function(y_t, x, t) if (t == 3) log(shares) else dnorm(y_t, x, log = TRUE)
  set.seed(1)
  pf <- few_particles(c(0.5, -0.3, 0), 3, 1, ld)
  h <- pf$history
  expect_true(pf$resampled[3])
  expect_equal(exp(h$log_weights[3, ]), shares)
  expect_identical(pf$log_weights, rep(-log(3), 3))
  k <- if (light) 5000 else 20000
  for (method in c("genealogy", "backward")) {
    set.seed(2)
    p <- if (method == "genealogy") paths(pf, k) else paths(pf, k, method, unit_transition)
    ends <- tabulate(match(p[3, ], h$particles[[3]]), 3) / k
    expect_lt(max(abs(ends - shares) / sqrt(shares * (1 - shares) / k)), 4.5, label = method)
  }
})

# Four particles at each of three times: a backward path is a triple (i, j,
# l) of particles at t = 1, 2, 3 with the exact chance
#   W_3(l) B_2(j | l) B_1(i | j),  B_t(i | j) = W_t(i) f(x_{t+1}(j) | x_t(i)) / sum_i' W_t(i') f(x_{t+1}(j) | x_t(i')),
# each step a draw of its own given the particle after it.  30000 paths
# (6000 under TAVRIN_TEST_LIGHT) against the 64 chances; a draw that reused
# one uniform over the times would couple the two backward steps.  The
# observations are vague (sd 2), so that no chance is below 0.001 and each
# cell holds enough paths for its normal error.
test_that("backward paths over three times take the exact joint chances", {
  set.seed(3)
  pf <- few_particles(c(0.2, 1.5, 0.4), 4, 0, function(y_t, x, t) dnorm(y_t, x, 2, log = TRUE))
  h <- pf$history
  W <- exp(h$log_weights)
  back <- function(t) {  # back[i, j] = B_t(i | j)
    b <- W[t, ] * outer(h$particles[[t]], h$particles[[t + 1]], function(a, b) dnorm(b, a, 1))
    sweep(b, 2, colSums(b), "/")
  }
  B1 <- back(1)
  B2 <- back(2)
  exact <- array(0, c(4, 4, 4))
  for (i in 1:4) for (j in 1:4) for (l in 1:4) exact[i, j, l] <- W[3, l] * B2[j, l] * B1[i, j]
  expect_equal(sum(exact), 1)
  expect_gt(min(exact), 0.001)
  k <- if (light) 6000 else 30000
  set.seed(4)
  ids <- path_ids(paths(pf, k, "backward", unit_transition), h)
  seen <- table(factor(ids[1, ], 1:4), factor(ids[2, ], 1:4), factor(ids[3, ], 1:4)) / k
  z <- abs(seen - exact) / sqrt(exact * (1 - exact) / k)
  expect_lt(max(z), 4.5)
})

# The draws themselves: k uniforms for the last time, then k for each earlier
# time going back, path j mapping the j-th of each through the running totals
# of its weights, in the order drawn.
test_that("path j takes the j-th uniform of the last time and of each backward step", {
  set.seed(5)
  pf <- few_particles(c(0.3, -0.4, 1.2, 0.8, 0.1), 6, 0.5)
  h <- pf$history
  nT <- 5
  k <- 7
  first_above <- function(w, u) vapply(u, function(v) which(dsum(w / sum(w)) >= v)[1], integer(1))
  set.seed(6)
  expected <- matrix(0L, nT, k)
  expected[nT, ] <- first_above(exp(h$log_weights[nT, ]), runif(k))
  for (t in (nT - 1):1) {
    u <- runif(k)
    for (j in seq_len(k)) {
      a <- h$log_weights[t, ] + unit_transition(h$particles[[t + 1]][expected[t + 1, j]], h$particles[[t]], t + 1)
      expected[t, j] <- first_above(exp(a - max(a)), u[[j]])
    }
  }
  after <- runif(1)
  set.seed(6)
  back <- paths(pf, k, "backward", unit_transition)
  expect_identical(runif(1), after)
  expect_identical(path_ids(back, h), expected)
  # The genealogy takes the same k uniforms for the last time, and those alone.
  set.seed(6)
  g <- paths(pf, k)
  after_g <- runif(1)
  set.seed(6)
  expect_identical(after_g, runif(k + 1)[k + 1])
  expect_identical(path_ids(g, h)[nT, ], expected[nT, ])
  # The seed draws final particles out of order, so that paths given them
  # sorted would differ.
  expect_true(is.unsorted(expected[nT, ]))
})

test_that("paths are classed matrices or arrays that index as before, with a data frame and a panel per component", {
  two <- state_space_model(init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
                           transition = function(x, t) x + rnorm(length(x)),
                           log_density = function(y_t, x, t) dnorm(y_t, x[, 1], log = TRUE))
  one <- state_space_model(init = function(n) rnorm(n), transition = function(x, t) x + rnorm(length(x)),
                           log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE))
  y <- stats::ts(c(0.5, 1, 0.2, 1.5), start = 2001)
  for (model in list(one, two)) {
    set.seed(8)
    p <- paths(particle_filter(y, model, n = 20, history = TRUE, progress = FALSE), k = 3)
    expect_s3_class(p, "tavrin_paths")
    expect_identical(attr(p, "time"), as.numeric(2001:2004))
    a <- unclass(p)
    attr(a, "time") <- NULL
    d <- as.data.frame(p)
    expect_identical(d$path, rep(1:3, each = 4))
    expect_identical(d$time, rep(as.numeric(2001:2004), 3))
    if (is.matrix(a)) {
      expect_identical(p[, 2], a[, 2])
      expect_identical(d$value, as.vector(a))
    } else {
      expect_identical(p[4, "b", 3], a[4, "b", 3])
      expect_identical(d$b, as.vector(a[, "b", ]))
      expect_identical(names(d), c("path", "time", "a", "b"))
    }
    panels <- sum(drawn(p)$calls == "C_plot_new")
    expect_identical(panels, if (is.matrix(a)) 1L else 2L)
    lines <- Filter(function(e) e$type == "l", drawn(p)$xy)
    expect_identical(lines[[1]]$x, as.numeric(2001:2004))
  }
})
