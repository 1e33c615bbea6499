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
