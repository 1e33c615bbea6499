# particle_filter() against exact answers: the Kalman filter of the Nile's
# local-level model and of a two-component linear Gaussian model, the forward
# algorithm of a finite hidden Markov model, and a literal loop over the same
# functions that must give the same draws.  Tolerances follow from the Monte
# Carlo error at the n used; heavy loops are skipped under TAVRIN_TEST_LIGHT.

# light and nile are in helper-models.R.
nile_kf <- with(nile, kalman_filter(y, 1, 1, q, r, a0, P0 + q))
nile_kf$sd <- sqrt(nile_kf$var)

# The bounds of these tests are about 1.5 times the largest errors over 30
# seeds at n = 2000 and 20000: for the Nile, 24 Kalman sds / sqrt(n) in the
# filtered mean and 13 / sqrt(n) in the ratio of the sds at the worst time
# (the first times, from a nearly diffuse start, have an ESS of 1 %); the
# log-likelihood has a Monte Carlo sd of 0.14 at n = 20000.
test_that("the Nile filter agrees with the Kalman filter", {
  n <- if (light) 2000 else 20000
  set.seed(1)
  pf <- with(nile, particle_filter(y, init, transition, log_density, n = n))
  expect_s3_class(pf, "tavrin_filter")
  expect_lt(abs(pf$loglik - nile_kf$loglik), 0.8 * sqrt(20000 / n))
  expect_equal(pf$loglik, sum(pf$loglik_steps))
  expect_lt(max(abs(pf$mean - nile_kf$mean) / nile_kf$sd), 35 / sqrt(n))
  expect_lt(max(abs(pf$sd / nile_kf$sd - 1)), 20 / sqrt(n))
  expect_identical(pf$resampled, pf$ess < 0.5 * n)
  expect_true(any(pf$resampled) && !all(pf$resampled))
  expect_length(pf$particles, n)
  expect_equal(sum(exp(pf$log_weights)), 1)
})

# A literal loop over the same functions: equal weights at the start and
# after resampling, the increment log sum(W * exp(g)), then ess() and
# resample() on the normalised weights.
literal_filter <- function(y, init, transition, log_density, n, method, threshold) {
  x <- init(n)
  W <- rep(1 / n, n)
  out <- list(steps = numeric(0), ess = numeric(0), resampled = logical(0), mean = numeric(0), sd = numeric(0))
  for (t in seq_along(y)) {
    if (t > 1) x <- transition(x, t)
    g <- log_density(y[t], x, t)
    a <- log(W) + g
    out$steps[t] <- log(sum(exp(a - max(a)))) + max(a)
    W <- renormalize(a, log = TRUE)
    out$mean[t] <- sum(W * x)
    out$sd[t] <- sqrt(sum(W * (x - out$mean[t])^2))
    out$ess[t] <- ess(W)
    out$resampled[t] <- out$ess[t] < threshold * n
    if (out$resampled[t]) {
      x <- x[resample(W, n, method)]
      W <- rep(1 / n, n)
    }
  }
  out$x <- x
  out
}

test_that("the filter draws what resample() draws and keeps the books of a literal loop", {
  methods <- tavrin:::resample_methods
  y40 <- nile$y[1:40]
  for (threshold in c(0, 0.5, 1)) for (method in methods) {
    label <- paste(method, threshold)
    set.seed(3)
    pf <- quietly(with(nile, particle_filter(y40, init, transition, log_density, n = 300, method = method,
                                             threshold = threshold)))
    after <- runif(1)
    set.seed(3)
    ref <- with(nile, literal_filter(y40, init, transition, log_density, 300, method, threshold))
    expect_identical(runif(1), after, label = label)
    expect_identical(pf$resampled, ref$resampled, label = label)
    expect_identical(pf$particles, ref$x, label = label)
    expect_equal(pf$loglik_steps, ref$steps, tolerance = 1e-12, label = label)
    expect_equal(pf$ess, ref$ess, tolerance = 1e-12, label = label)
    expect_equal(pf$mean, ref$mean, tolerance = 1e-12, label = label)
    expect_equal(pf$sd, ref$sd, tolerance = 1e-12, label = label)
    if (threshold == 0) expect_false(any(pf$resampled), label = label)
    if (threshold == 1) expect_true(all(pf$resampled), label = label)
  }
  # An abbreviated method draws the same and is kept by its full name.
  draw <- function(method) { set.seed(3); quietly(with(nile, particle_filter(y40, init, transition, log_density, n = 50, method = method))) }
  short <- draw("residual-st")
  expect_identical(short$method, "residual-stratified")
  expect_identical(short$particles, draw("residual-stratified")$particles)
})

# Log-densities that depend on the time alone, of which a double running sum
# of the weights errs by some 1e-13 (n = 1e4: many equal small weights beside
# one of 1), against log(sum(exp())) of R's long-double sum.  Without
# resampling the increment at t is the log of the ratio of the sums of
# exp(g_1 + ... + g_t) and of exp(g_1 + ... + g_(t-1)); with resampling at
# every time, the log of the mean of exp(g_t).
test_that("the log-likelihood increments are exact to rounding where a double sum of the weights is not", {
  # Both the filter's correction and the reference rest on sum() adding in
  # extended precision, which valgrind, for one, does not emulate.
  skip_if_not(sum(c(1, 2^-60, -1)) > 0, "sum() does not add in extended precision here")
  n <- 1e4
  g <- list(c(0, rep(log(0.1), n - 1)), c(rep(log(0.3), n - 1), 0), -seq(0, 30, length.out = n))
  log_sum <- function(a) log(sum(exp(a)))
  for (threshold in c(0, 1)) {
    pf <- quietly(particle_filter(1:3, function(n) numeric(n), function(x, t) x, function(y_t, x, t) g[[t]], n = n,
                                  threshold = threshold))
    expect_identical(pf$resampled, rep(threshold == 1, 3))
    total <- Reduce(`+`, g, accumulate = TRUE)
    exact <- if (threshold == 0) diff(c(log(n), vapply(total, log_sum, 1)))
             else vapply(g, log_sum, 1) - log(n)
    expect_lt(max(abs(pf$loglik_steps - exact)), 1e-14, label = paste("threshold", threshold))
  }
})

test_that("a two-component state in matrix particles agrees with the Kalman filter", {
  A <- matrix(c(0.9, 0, 0.2, 0.7), 2)
  Q <- diag(c(0.5, 0.3))
  H <- matrix(c(1, 1, 0, 1), 2)
  R <- diag(c(1, 0.5))
  set.seed(10)
  nT <- 40
  x <- matrix(0, nT, 2)
  x[1, ] <- rnorm(2)
  for (t in 2:nT) x[t, ] <- A %*% x[t - 1, ] + rnorm(2, 0, sqrt(diag(Q)))
  y <- x %*% t(H) + matrix(rnorm(2 * nT, 0, rep(sqrt(diag(R)), each = nT)), nT)
  kf <- kalman_filter(y, A, H, Q, R, c(0, 0), diag(2))
  kf$sd <- t(sqrt(apply(kf$var, 3, diag)))
  init <- function(n) cbind(level = rnorm(n), slope = rnorm(n))
  transition <- function(x, t) x %*% t(A) + cbind(rnorm(nrow(x), 0, sqrt(Q[1, 1])), rnorm(nrow(x), 0, sqrt(Q[2, 2])))
  log_density <- function(y_t, x, t)
    dnorm(y_t[1], x[, 1], sqrt(R[1, 1]), log = TRUE) + dnorm(y_t[2], x[, 1] + x[, 2], sqrt(R[2, 2]), log = TRUE)
  n <- if (light) 2000 else 20000
  pf <- particle_filter(y, init, transition, log_density, n = n, method = "stratified")
  expect_equal(dim(pf$mean), c(nT, 2))
  expect_identical(colnames(pf$mean), c("level", "slope"))
  expect_equal(dim(pf$particles), c(n, 2))
  # Largest errors over 30 seeds: 0.16 in loglik at n = 20000 (sd 0.08), 12
  # and 10 / sqrt(n) in the means and sds.
  expect_lt(abs(pf$loglik - kf$loglik), 0.3 * sqrt(20000 / n))
  expect_lt(max(abs(pf$mean - kf$mean) / kf$sd), 20 / sqrt(n))
  expect_lt(max(abs(pf$sd / kf$sd - 1)), 15 / sqrt(n))
  # The same observations as a data frame and as a list of rows give the same filter.
  rows <- lapply(seq_len(nT), function(t) y[t, ])
  runs <- lapply(list(y, as.data.frame(y), rows), function(obs) {
    set.seed(2)
    particle_filter(obs, init, transition, log_density, n = 100)$loglik_steps
  })
  expect_identical(runs[[2]], runs[[1]])
  expect_identical(runs[[3]], runs[[1]])
})

# A hidden Markov chain on three states, observed through Poisson counts.
hmm <- local({
  P <- matrix(c(0.8, 0.1, 0.1,
                0.2, 0.7, 0.1,
                0.1, 0.3, 0.6), 3, byrow = TRUE)
  lambda <- c(1, 4, 9)
  p1 <- c(0.5, 0.3, 0.2)
  set.seed(21)
  nT <- 60
  s <- numeric(nT)
  s[1] <- sample(3, 1, prob = p1)
  for (t in 2:nT) s[t] <- sample(3, 1, prob = P[s[t - 1], ])
  y <- rpois(nT, lambda[s])
  cum <- t(apply(P, 1, cumsum))
  list(P = P, lambda = lambda, p1 = p1, y = y,
       init = function(n) sample(3, n, replace = TRUE, prob = p1) + 0,
       transition = function(x, t) { u <- runif(length(x)); 1 + (u > cum[x, 1]) + (u > cum[x, 2]) },
       log_density = function(y_t, x, t) dpois(y_t, lambda[x], log = TRUE))
})

# The forward algorithm: the exact log-likelihood and filtered mean and sd of
# the state's number.
forward <- function(m) {
  alpha <- m$p1
  loglik <- 0
  mean <- sd <- numeric(length(m$y))
  for (t in seq_along(m$y)) {
    if (t > 1) alpha <- drop(alpha %*% m$P)
    alpha <- alpha * dpois(m$y[t], m$lambda)
    loglik <- loglik + log(sum(alpha))
    alpha <- alpha / sum(alpha)
    mean[t] <- sum(alpha * 1:3)
    sd[t] <- sqrt(sum(alpha * (1:3 - mean[t])^2))
  }
  list(loglik = loglik, mean = mean, sd = sd)
}

test_that("a finite hidden Markov model agrees with the forward algorithm", {
  exact <- forward(hmm)
  n <- if (light) 2000 else 20000
  set.seed(5)
  pf <- with(hmm, particle_filter(y, init, transition, log_density, n = n, method = "residual-systematic"))
  # Largest errors over 30 seeds: 0.22 in loglik at n = 20000 (sd 0.08), 2.6
  # and 1.5 / sqrt(n) in the mean and sd of the state's number.
  expect_lt(abs(pf$loglik - exact$loglik), 0.4 * sqrt(20000 / n))
  expect_lt(max(abs(pf$mean - exact$mean)), 4 / sqrt(n))
  expect_lt(max(abs(pf$sd - exact$sd)), 2.5 / sqrt(n))
})

# exp(loglik - exact) estimates 1 without bias: over R runs its mean is 1
# within 4 standard errors, for the adaptive bootstrap filter, for a residual
# method that resamples at every uneven step and for one that seldom
# resamples.  The first 30 years of the Nile from a prior of sd(Nile), so that
# loglik spreads by less than 1 at n = 50 and exp() of it has a variance.
test_that("the likelihood estimate is unbiased", {
  skip_if(light, "heavy statistical loop")
  y <- nile$y[1:30]
  P1 <- var(nile$y)
  exact <- kalman_filter(y, 1, 1, nile$q, nile$r, nile$a0, P1)$loglik
  init <- function(n) rnorm(n, nile$a0, sqrt(P1))
  for (case in list(list(method = "systematic", threshold = 0.5), list(method = "residual-multinomial", threshold = 1),
                    list(method = "multinomial", threshold = 0.1))) {
    set.seed(7)
    runs <- quietly(particle_filter(y, init, nile$transition, nile$log_density, n = 50, method = case$method,
                                    threshold = case$threshold, runs = 400))
    z <- exp(vapply(runs, `[[`, numeric(1), "loglik") - exact)
    se <- sd(z) / sqrt(length(z))
    label <- paste(case$method, case$threshold)
    expect_lt(abs(mean(z) - 1), 4 * se, label = label)
    expect_lt(se, 0.08, label = label)  # the check has power
  }
})

# The locally optimal proposal of a local-level model: x[t] given x[t-1] and
# y[t] is normal, and its weight is the predictive density of y[t].
test_that("the locally optimal proposal is exact and spreads loglik less than the bootstrap filter", {
  skip_if(light, "heavy statistical loop")
  q <- 1
  r <- 0.05
  set.seed(8)
  nT <- 50
  x <- cumsum(rnorm(nT, 0, sqrt(q)))
  y <- x + rnorm(nT, 0, sqrt(r))
  exact <- kalman_filter(y, 1, 1, q, r, 0, q)$loglik
  init <- function(n) rnorm(n, 0, sqrt(q))
  transition <- function(x, t) x + rnorm(length(x), 0, sqrt(q))
  log_density <- function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE)
  v <- 1 / (1 / q + 1 / r)
  proposal <- function(x, y_t, t) {
    m <- v * (x / q + y_t / r)
    moved <- rnorm(length(x), m, sqrt(v))
    list(x = moved, log_weight = dnorm(moved, x, sqrt(q), log = TRUE) - dnorm(moved, m, sqrt(v), log = TRUE))
  }
  set.seed(9)
  boot <- quietly(particle_filter(y, init, transition, log_density, n = 100, runs = 40))
  set.seed(9)
  guided <- particle_filter(y, init, NULL, log_density, n = 100, proposal = proposal, runs = 40)
  expect_true(guided[[1]]$guided)
  sds <- c(boot = summary(boot)$sd, guided = summary(guided)$sd)
  expect_lt(sds[["guided"]], sds[["boot"]] / 2, label = paste(format(sds), collapse = " "))
  expect_lt(abs(summary(guided)$mean - exact), 4 * sds[["guided"]] / sqrt(40) + sds[["guided"]]^2)
})

test_that("a filter that collapses warns, names the time and gives loglik -Inf", {
  y <- c(0, 0, 50, 0, 0)
  ld <- function(y_t, x, t) if (t == 3) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  set.seed(1)
  expect_warning(pf <- particle_filter(y, function(n) rnorm(n), function(x, t) x + rnorm(length(x)), ld, n = 50),
                 "collapsed at t = 3")
  expect_identical(pf$loglik, -Inf)
  expect_identical(pf$loglik_steps[3], -Inf)
  expect_true(all(is.finite(pf$loglik_steps[1:2])))
  expect_true(all(is.na(pf$loglik_steps[4:5])))
  expect_true(all(is.na(pf$ess[3:5])) && all(is.na(pf$mean[3:5])) && all(is.na(pf$resampled[3:5])))
  expect_output(print(pf), "collapsed at t = 3")
  expect_identical(as.numeric(logLik(pf)), -Inf)
})

test_that("the resampling rule, the shape of the particles and the final weights", {
  flat <- function(y_t, x, t) numeric(length(x))
  # Equal weights have an ESS of exactly n and are never resampled, also at
  # threshold 1, for n whose 1 / sum(W^2) rounds below n (5, 10, ...).
  for (n in c(3, 5, 10, 49, 938)) {
    pf <- particle_filter(1:4, function(n) rnorm(n), function(x, t) x, flat, n = n, threshold = 1)
    expect_identical(pf$ess, rep(n, 4), label = n)
    expect_false(any(pf$resampled), label = n)
  }
  # ESS < threshold * n strictly: at threshold 1 any unequal weights resample.
  set.seed(1)
  pf <- particle_filter(1:4, function(n) rnorm(n), function(x, t) x, function(y_t, x, t) 1e-9 * x, n = 10,
                        threshold = 1)
  expect_true(all(pf$resampled))
  # A one-column matrix stays a matrix through resampling; the final
  # log-weights are normalised (equal after resampling at the last time).
  set.seed(2)
  one <- particle_filter(1:3, function(n) matrix(rnorm(n), n, dimnames = list(NULL, "level")),
                         function(x, t) x + rnorm(length(x)), function(y_t, x, t) dnorm(y_t, x[, 1], log = TRUE),
                         n = 20, threshold = 1)
  expect_identical(dim(one$particles), c(20L, 1L))
  expect_identical(colnames(one$mean), "level")
  expect_true(one$resampled[3])
  expect_identical(one$log_weights, rep(-log(20), 20))
  set.seed(2)
  kept <- particle_filter(1:3, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                          function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 20, threshold = 0)
  expect_equal(sum(exp(kept$log_weights)), 1, tolerance = 1e-14)
  # Named or one-column-matrix log-densities give plain log-weights.
  set.seed(2)
  named <- particle_filter(1:3, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                           function(y_t, x, t) matrix(dnorm(y_t, x, log = TRUE), dimnames = list(seq_along(x), "ld")),
                           n = 20, threshold = 0)
  expect_identical(named$log_weights, kept$log_weights)
  # A collapse at the last time leaves every log-weight -Inf.
  expect_warning(last <- particle_filter(1:3, function(n) rnorm(n), function(x, t) x,
                                         function(y_t, x, t) if (t == 3) rep(-Inf, length(x)) else -x^2, n = 5),
                 "collapsed at t = 3")
  expect_identical(last$log_weights, rep(-Inf, 5))
})

test_that("print, plot and the data frame of filters that collapsed or have one particle", {
  ld <- function(at) function(y_t, x, t) if (t == at) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  for (at in c(1, 3)) {
    set.seed(1)
    expect_warning(pf <- particle_filter(1:5, function(n) rnorm(n), function(x, t) x + rnorm(length(x)), ld(at),
                                         n = 10, threshold = 1))
    out <- expect_silent(capture.output(print(pf)))
    expect_match(out, sprintf("collapsed at t = %d", at), all = FALSE)
    if (at == 3) expect_match(out, "resampled at 2 of 2 times before the collapse", all = FALSE)
    png_file <- tempfile(fileext = ".png")
    grDevices::png(png_file)
    expect_silent(plot(pf))
    grDevices::dev.off()
    unlink(png_file)
  }
  one <- particle_filter(1, function(n) rnorm(n), function(x, t) x, function(y_t, x, t) -x^2, n = 1)
  expect_output(print(one), "1 time, 1 particle,", fixed = TRUE)
  two <- particle_filter(1:2, function(n) cbind(a = rnorm(n), b = rnorm(n) + 100), function(x, t) x,
                         function(y_t, x, t) -x[, 1]^2, n = 10)
  d <- as.data.frame(two)
  expect_identical(d$mean.b, two$mean[, "b"])
  expect_identical(d$sd.a, two$sd[, "a"])
})

test_that("a state of several components prints and plots each under its name", {
  set.seed(4)
  init <- function(n) cbind(level = rnorm(n, 0, 3), slope = rnorm(n, 0, 0.01))
  move <- function(x, t) cbind(level = x[, 1] + x[, 2] + rnorm(nrow(x), 0, 0.1), slope = x[, 2])
  pf <- particle_filter(cumsum(rep(0.01, 20)), init, move, function(y_t, x, t) dnorm(y_t, x[, 1], log = TRUE), n = 50)
  out <- capture.output(print(pf))
  head <- which(out == "filtered state at t = 20:")
  expect_length(head, 1)
  table <- utils::read.table(text = out[(head + 1):length(out)], header = TRUE)
  expect_identical(rownames(table), c("level", "slope"))
  expect_equal(table$mean, unname(pf$mean[20, ]), tolerance = 1e-3)
  expect_equal(table$sd, unname(pf$sd[20, ]), tolerance = 1e-3)
  # One panel a component, then the ESS; each state panel named.
  all <- drawn(pf)
  expect_identical(sum(all$calls == "C_plot_new"), 3L)
  expect_true(all(c("level", "slope") %in% all$strings))
  one <- drawn(pf, components = "slope")
  expect_identical(sum(one$calls == "C_plot_new"), 2L)
  expect_false("level" %in% one$strings)
  expect_identical(drawn(pf, components = 2)$strings, one$strings)
  for (bad in list(3, "trend", 0, 1.5, character(0)))
    expect_error(plot(pf, components = bad), "plot(): 'components' must be numbers from 1 to 2 or names of the state's components (level, slope)", fixed = TRUE)
  # Unnamed components print and draw under their numbers.
  unnamed <- particle_filter(1:3, function(n) matrix(rnorm(3 * n), n), function(x, t) x,
                             function(y_t, x, t) dnorm(y_t, x[, 1], 10, log = TRUE), n = 20)
  out <- capture.output(print(unnamed))
  expect_identical(rownames(utils::read.table(text = out[(which(out == "filtered state at t = 3:") + 1):length(out)],
                                              header = TRUE)), c("1", "2", "3"))
  # A collapse is marked on the plot, with its time.
  pf <- suppressWarnings(particle_filter(1:5, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                                         function(y_t, x, t) if (t == 3) rep(-Inf, length(x)) else -x^2, n = 10))
  marks <- drawn(pf)
  expect_true("collapsed at t = 3" %in% marks$strings)
  expect_identical(sum(marks$calls == "C_abline"), 3L)  # the threshold, and the collapse in both panels
})

test_that("weights that degenerate give one warning, and print() says so", {
  # At t = 3 one particle holds all but e^-50 of the weight: an ESS of 1.
  one_holds <- function(y_t, x, t) if (t == 3) c(0, rep(-50, length(x) - 1)) else rep(0, length(x))
  filter <- function(n = 200, ...) particle_filter(1:5, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                                                  one_holds, n = n, ...)
  set.seed(1)
  w <- tryCatch(filter(), warning = function(w) w)
  expect_s3_class(w, "tavrin_degenerate")
  expect_identical(conditionMessage(w),
                   "particle_filter(): the weights degenerated: the ESS was below 2 at 1 time, lowest 1 at t = 3; the estimates there rest on about one particle")
  set.seed(1)
  pf <- suppressWarnings(filter())
  out <- capture.output(print(pf))
  expect_match(out, "ESS: min 1 at t = 3 (below 1 % of n)", fixed = TRUE, all = FALSE)
  expect_match(out, "degenerate: the ESS was below 2 at 1 time, lowest 1 at t = 3", fixed = TRUE, all = FALSE)
  # Many runs warn once, naming them.
  set.seed(1)
  expect_warning(runs <- filter(runs = 3), "degenerated in 3 of the 3 runs (1, 2, 3); in run 1: the ESS was below 2",
                 fixed = TRUE)
  expect_match(capture.output(print(runs)), "degenerate: 3 runs of 3, whose ESS fell below 2", fixed = TRUE, all = FALSE)
  # A filter that never resamples degenerates as its ESS falls; one that
  # resamples keeps it up; fewer than 10 particles are not judged.
  set.seed(2)
  sharp <- function(y_t, x, t) dnorm(0, x, 0.1, log = TRUE)
  expect_warning(particle_filter(1:50, function(n) rnorm(n), function(x, t) x, sharp, n = 50, threshold = 0),
                 "the ESS was below 2")
  expect_no_warning(kept <- particle_filter(1:50, function(n) rnorm(n), function(x, t) x + rnorm(length(x), 0, 0.05),
                                            sharp, n = 50))
  expect_false(any(grepl("degenerate", capture.output(print(kept)))))
  expect_no_warning(filter(n = 9))
})

test_that("a subset of runs is runs, and counts read in the singular for one", {
  set.seed(3)
  runs <- particle_filter(1:4, function(n) rnorm(n), function(x, t) x + rnorm(length(x)),
                          function(y_t, x, t) dnorm(y_t, x, log = TRUE), n = 20, runs = 3)
  two <- runs[2:3]
  expect_s3_class(two, "tavrin_filters")
  expect_identical(unclass(two), unclass(runs)[2:3])
  expect_identical(logLik(two), logLik(structure(unclass(runs)[2:3], class = "tavrin_filters")))
  expect_match(capture.output(print(runs[2])), "^1 run of a particle filter \\(bootstrap\\): 4 times, 20 particles", all = FALSE)
  expect_identical(capture.output(print(runs[0])), "0 runs of a particle filter")
  expect_error(summary(runs[0]), "no runs: the selection of runs is empty")
  # Negative and logical indices of existing runs select as for a list.
  for (i in list(-1, c(-1, -3), c(TRUE, FALSE, TRUE), c(FALSE, TRUE), -5))
    expect_identical(unclass(runs[i]), unclass(runs)[i], label = deparse(i))
  # An index of no run would leave a NULL in place of a filter.
  for (i in list(5, c(1, 4), NA, NA_integer_, "a", c(TRUE, TRUE, TRUE, TRUE), c(-1, 2), list(1)))
    expect_error(runs[i], sprintf("runs[i]: 'i' = %s", deparse(i)), fixed = TRUE, class = "tavrin_argument_error",
                 label = deparse(i))
})

test_that("a column named time holds the times and the others the observation", {
  flows <- as.numeric(datasets::Nile)[1:30]
  years <- 1871:1900
  seen <- list()
  ld <- function(y_t, x, t) {
    seen[[t]] <<- y_t
    dnorm(y_t[[1L]], x, 123, log = TRUE)
  }
  filter <- function(y, ...) {
    set.seed(6)
    particle_filter(y, function(n) rnorm(n, 1120, 170), function(x, t) x + rnorm(length(x), 0, 38), ld, n = 50, ...)
  }
  plain <- filter(flows)
  # As data frames and matrices, the times in any column: the filter of the
  # flows alone, with the years as its times; t stays the index.
  for (y in list(data.frame(time = years, flow = flows), data.frame(flow = flows, time = years),
                 cbind(time = years, flow = flows))) {
    seen <- list()
    pf <- filter(y)
    expect_identical(pf$loglik, plain$loglik)
    expect_identical(unname(unlist(seen)), flows)
    expect_identical(pf$time, as.numeric(years))
    expect_identical(as.data.frame(pf)$time, as.numeric(years))
    expect_identical(pf$y, y)
  }
  # Two columns beside the times are an observation of two numbers.
  seen <- list()
  two <- filter(data.frame(time = years, flow = flows, half = flows / 2))
  expect_identical(unname(seen[[3]]), c(flows[[3]], flows[[3]] / 2))
  expect_identical(two$loglik, plain$loglik)
  # update() goes on with the times given, after the filter's last; a column
  # of a time series, as data.frame() keeps one, takes new rows too.
  set.seed(7)
  more <- update(filter(data.frame(time = years[1:20], flow = stats::ts(flows[1:20], start = 1871))),
                 data.frame(time = years[21:30], flow = flows[21:30]))
  expect_identical(more$time, as.numeric(years))
  expect_identical(more$loglik, plain$loglik)
  expect_error(update(filter(data.frame(time = years, flow = flows)),
                      data.frame(time = 1890, flow = 800)),
               "update(): 'y' has a column 'time' from 1890, before the filter's last time, 1900", fixed = TRUE)
  bad <- list(
    list(y = data.frame(time = years), msg = "'y' has a column 'time' and no other"),
    list(y = data.frame(time = as.character(years), flow = flows), msg = "'y' has a column 'time' of a character vector"),
    list(y = data.frame(time = as.Date("2000-01-01") + 0:29, flow = flows), msg = "'y' has a column 'time' of a Date vector"),
    list(y = data.frame(time = c(years[-30], NA), flow = flows), msg = "'y' has a column 'time' with NA at row 30"),
    list(y = cbind(time = c(years[1:3], 1872, years[5:30]), flow = flows),
         msg = "'y' has a column 'time' with 1872 after 1873 at row 4"),
    list(y = data.frame(time = years, time = years, flow = flows, check.names = FALSE),
         msg = "'y' has 2 columns named 'time'"))
  for (case in bad)
    expect_error(filter(case$y), paste("particle_filter():", case$msg), fixed = TRUE, class = "tavrin_argument_error")
})

test_that("pmmh() and mif() take observations with a column of times as the filter does", {
  y <- c(0.3, -0.2, 1.1, 0.8, 2.0, 1.4)
  timed <- data.frame(time = 2001:2006, y = y)
  family <- function(theta) list(init = function(n) rnorm(n), transition = function(x, t) 0.9 * x + rnorm(length(x)),
                                 log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["s"]]), log = TRUE))
  chains <- function(fit) fit$chains
  for (fit in list(function(y) pmmh(y, family, function(theta) dnorm(theta[["s"]], log = TRUE), c(s = 0), n = 20,
                                    iterations = 6, progress = FALSE),
                   function(y) mif(y, family, c(s = 0), rw_sd = c(s = 0.1), n = 20, iterations = 2, progress = FALSE))) {
    set.seed(8)
    plain <- fit(y)
    set.seed(8)
    expect_identical(chains(fit(timed)), chains(plain))
  }
})

test_that("an error ends the progress bar before its message is printed", {
  skip_on_os("windows")
  # R prints an error that reaches the top level as it is signalled, before
  # the frames (and the bar's own exit) unwind: only an interactive R shows
  # the bar.
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(c("library(tavrin)",
               "pf <- particle_filter(1:30, function(n) rnorm(n), function(x, t) { if (t == 25) stop('boom'); x },",
               "                      function(y_t, x, t) rep(0, length(x)), n = 10, progress = TRUE)"), script)
  command <- sprintf("R_LIBS=%s %s --interactive --vanilla -q < %s 2>&1", paste(.libPaths(), collapse = ":"),
                     file.path(R.home("bin"), "R"), script)
  out <- paste(suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = TRUE)), collapse = "\n")
  expect_match(out, "%", fixed = TRUE)  # the bar was drawn
  expect_match(out, "\rError: transition() failed at t = 25: boom", fixed = TRUE)
})

test_that("the progress bar reaches 100 % for any number of times and advances as the times go", {
  for (nT in c(7, 1000, 1099)) {
    amounts <- numeric(0)
    tick <- function(amount = 1) amounts <<- c(amounts, amount)
    model <- state_space_model(function(n) rnorm(n), function(x, t) x, function(y_t, x, t) -x^2)
    tavrin:::run_filter(tavrin:::filter_data(rep(0, nT)), model, tavrin:::filter_settings(5, "systematic", 0.5, FALSE),
                        tick = tick)
    expect_identical(sum(amounts), nT, label = nT)
    expect_gte(length(amounts), min(nT, 100), label = nT)
  }
})

# The filter's rules at their edges: weights that vanish on complementary
# particles, the resampling rule where the ESS is exactly n or exactly
# threshold * n, the number of particles from which degeneracy is judged,
# and the time that an error or a collapse during update() names.

# Flat log-densities (0) at every time but those given in `at`: at[[t]]
# gives the log-density at t from the particles' numbers 1:n.
at_times <- function(at) function(y_t, x, t) {
  g <- at[[as.character(t)]]
  if (is.null(g)) numeric(length(x)) else g(seq_along(x))
}
walk <- function(x, t) x + rnorm(length(x))

test_that("weights that vanish on complementary particles are a collapse with a warning, not an error", {
  # At t = 2 half the particles get weight 0 and the filter does not
  # resample (an ESS of 5 of 10, above threshold * n); at t = 3 the other
  # half get weight 0, from the log-density or from a proposal's
  # log-weight, so that every weight is 0 though each particle has a finite
  # log-density at one of the two times.
  dead <- function(k) function(i) ifelse(i %in% k, -Inf, 0)
  first <- 1:5
  second <- 6:10
  cases <- list(
    list(threshold = 0, at = list(`2` = dead(first), `3` = dead(second))),
    list(threshold = 0.4, at = list(`2` = dead(first), `3` = dead(second))),
    list(threshold = 0.4, at = list(`2` = dead(second), `3` = dead(first))),
    list(threshold = 0.4, at = list(`2` = dead(first)), proposal = dead(second)))
  for (case in cases) {
    label <- paste(case$threshold, deparse(case$at), !is.null(case$proposal))
    proposal <- if (!is.null(case$proposal))
      function(x, y_t, t) list(x = x + rnorm(length(x)), log_weight = if (t == 3) case$proposal(seq_along(x)) else numeric(length(x)))
    set.seed(1)
    expect_warning(pf <- particle_filter(1:4, function(n) rnorm(n), walk, at_times(case$at), n = 10,
                                         threshold = case$threshold, proposal = proposal),
                   "collapsed at t = 3", label = label)
    expect_false(pf$resampled[2], label = label)
    expect_identical(pf$loglik, -Inf, label = label)
    expect_identical(pf$loglik_steps[3], -Inf, label = label)
    expect_true(all(is.na(pf$ess[3:4])) && all(is.na(pf$loglik_steps[4])), label = label)
  }
  # The same across update(): the weights the first filter leaves vanish on
  # half the particles, the first new log-density on the other half.
  set.seed(1)
  pf <- particle_filter(1:2, function(n) rnorm(n), walk, at_times(list(`2` = dead(first), `3` = dead(second))),
                        n = 10, threshold = 0.4)
  expect_warning(more <- update(pf, 3:4), "collapsed at t = 3")
  expect_identical(more$loglik, -Inf)
  expect_true(all(is.na(more$ess[3:4])))
})

test_that("the resampling rule at an ESS of exactly n and of exactly threshold * n", {
  # Log-weights at t = 1 that differ by 1e-300 give weights equal to the
  # bit, whose ESS is exactly n at these n: at threshold 1 they are not all
  # equal, and resample.  At t = 2 and 3 the weights are all equal, and do
  # not.
  for (n in c(4, 1024)) {
    tiny <- list(`1` = function(i) c(rep(0, length(i) - 1), 1e-300))
    set.seed(2)
    pf <- particle_filter(1:3, function(n) rnorm(n), walk, at_times(tiny), n = n, threshold = 1)
    expect_identical(pf$ess, rep(n, 3), label = n)
    expect_identical(pf$resampled, c(TRUE, FALSE, FALSE), label = n)
  }
  # `live` particles of equal weight, the others 0: an ESS of exactly
  # `live`, which is threshold * n in the first three cases.  An ESS equal to
  # threshold * n does not resample; one below it does.
  cases <- list(list(n = 4, threshold = 0.5, live = 2, resampled = FALSE),
                list(n = 4, threshold = 0.25, live = 1, resampled = FALSE),
                list(n = 1024, threshold = 0.5, live = 512, resampled = FALSE),
                list(n = 1024, threshold = 0.5, live = 511, resampled = TRUE))
  for (case in cases) {
    label <- paste(case$n, case$threshold, case$live)
    some <- list(`2` = function(i) ifelse(i <= case$live, 0, -Inf))
    set.seed(3)
    pf <- particle_filter(1:3, function(n) rnorm(n), walk, at_times(some), n = case$n, threshold = case$threshold)
    if (case$resampled) expect_lt(pf$ess[2], case$threshold * case$n, label = label)
    else expect_identical(pf$ess[2], case$threshold * case$n, label = label)
    expect_identical(pf$resampled[2], case$resampled, label = label)
  }
})

test_that("degeneracy is judged from exactly 10 particles", {
  # At t = 3 one particle holds all but e^-50 of the weight: an ESS of 1.
  one_holds <- at_times(list(`3` = function(i) c(0, rep(-50, length(i) - 1))))
  for (n in 9:10) {
    set.seed(4)
    said <- character(0)
    pf <- withCallingHandlers(particle_filter(1:5, function(n) rnorm(n), walk, one_holds, n = n),
                              tavrin_degenerate = function(w) {
                                said <<- c(said, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
    expect_lt(pf$ess[3], 1.01, label = n)
    expect_length(said, if (n == 10) 1 else 0)
    expect_identical(any(grepl("degenerate:", capture.output(print(pf)), fixed = TRUE)), n == 10, label = n)
  }
})

test_that("an error or a collapse during update() names the time counted from the filter's first observation", {
  # A filter over five observations, updated with three: times 6 to 8.
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  when <- function(at, f, otherwise) function(...) { t <- list(...)[[length(list(...))]]; if (t == at) f(...) else otherwise(...) }
  boom <- function(...) stop("boom")
  prop <- function(x, y_t, t) list(x = tr(x, t), log_weight = numeric(length(x)))
  cases <- list(
    list(transition = when(7, boom, tr), msg = "transition() failed at t = 7: boom"),
    list(log_density = when(6, boom, ld), msg = "log_density() failed at t = 6: boom"),
    list(record = when(8, boom, function(x, w, t) sum(w * x)), msg = "record() failed at t = 8: boom"),
    list(transition = NULL, proposal = when(7, boom, prop), msg = "proposal() failed at t = 7: boom"),
    list(transition = when(7, function(x, t) x[-1], tr), msg = "transition returned 9 values at t = 7"),
    list(log_density = when(8, function(y_t, x, t) c(NA, ld(y_t, x, t)[-1]), ld),
         msg = "log_density returned NA at t = 8 (particle 1)"),
    list(transition = when(7, boom, tr), runs = 2, msg = "transition() failed at t = 7 (run 1): boom"))
  for (case in cases) {
    args <- utils::modifyList(list(y = 1:5, init = init, transition = tr, log_density = ld, n = 10,
                                   runs = 1, progress = FALSE),
                              case[setdiff(names(case), "msg")], keep.null = TRUE)
    set.seed(5)
    pf <- quietly(do.call(particle_filter, args))
    expect_error(quietly(update(pf, 6:8, progress = FALSE)), case$msg, fixed = TRUE, label = case$msg)
  }
  # A collapse at the second new time names t = 7, for one filter and for
  # each of two runs.
  gone <- when(7, function(y_t, x, t) rep(-Inf, length(x)), ld)
  for (runs in 1:2) {
    set.seed(5)
    pf <- quietly(particle_filter(1:5, init, tr, gone, n = 10, runs = runs))
    said <- character(0)
    more <- withCallingHandlers(quietly(update(pf, 6:8)), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(sub(": every particle.*", "", said),
                     paste0("particle_filter(): the filter collapsed at t = 7", if (runs == 2) c(" in run 1", " in run 2")))
    for (f in if (runs == 1) list(more) else more)
      expect_identical(is.na(f$ess), rep(c(FALSE, TRUE), c(6, 2)), label = runs)
  }
})
