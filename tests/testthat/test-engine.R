# The options of the one loop (R/engine.R): IF2's iteration against the
# same iteration written out from its draws, and the conditional filter of
# particle Gibbs, whose reference stays in its slot, keeps its ancestry
# without ancestor sampling, and whose kernel, iterated, gives the Kalman
# smoother's means.  light is in helper-models.R.

# An AR(1) observed in noise: x1 ~ N(0, 1), x_t = 0.8 x_{t-1} + N(0, 0.6^2),
# y_t = x_t + N(0, 0.9^2).
ar1 <- list(A = 0.8, Q = 0.36, R = 0.81, m1 = 0, P1 = 1)
ar1$model <- state_space_model(
  init = function(n) rnorm(n, 0, 1),
  transition = function(x, t) 0.8 * x + rnorm(length(x), 0, 0.6),
  log_density = function(y_t, x, t) dnorm(y_t, x, 0.9, log = TRUE),
  log_transition = function(x_next, x, t) dnorm(x_next, 0.8 * x, 0.6, log = TRUE))
ar1$y <- local({
  set.seed(42)
  x <- stats::filter(rnorm(12, 0, 0.6), 0.8, "recursive")
  as.numeric(x + rnorm(12, 0, 0.9))
})

test_that("an IF2 iteration is the perturbed filter of its draws: walk, model, move, weigh, resample", {
  # The iteration written out from the order of its draws: the walk's steps
  # from dqrng seeded by two uniforms of R's generator, then theta on the
  # parameters' own scale, the model's draws on R's, and a resampling of the
  # particles with their parameters at every time but where every weight is
  # 0, where the particles go on.
  by_hand <- function(z, m, y, family, s) {
    n <- s$n
    sd <- s$rw_sd * s$cooling^((m - 1) / 50)
    dqrng::dqset.seed(as.integer(floor(runif(2) * 2147483647)))
    steps <- numeric(length(y))
    for (t in seq_along(y)) {
      for (j in if (t == 1) s$first else s$later) z[[j]] <- z[[j]] + sd[[j]] * dqrng::dqrnorm(n)
      mod <- family(tavrin:::to_bounded(z, s$bounds))
      x <- if (t == 1) mod$init(n) else mod$transition(x, t)
      g <- mod$log_density(y[[t]], x, t)
      if (max(g) == -Inf) {
        steps[t] <- -Inf
        next
      }
      steps[t] <- max(g) + log(mean(exp(g - max(g))))
      ids <- resample(exp(g - max(g)), n, tavrin:::resample_methods[[s$code]])
      x <- x[ids]
      z <- lapply(z, `[`, ids)
    }
    list(z = z, loglik = sum(steps))
  }
  # m0 moves at t = 1 only, s is bounded below, c never moves; the data are
  # impossible at t = 4, where the filter collapses.
  family <- function(theta) list(
    init = function(n) rnorm(n, theta$m0, 1),
    transition = function(x, t) theta$c + 0.9 * x + rnorm(length(x), 0, theta$s),
    log_density = function(y_t, x, t) if (t == 4) rep(-Inf, length(x)) else dnorm(y_t, x, 1, log = TRUE))
  n <- 30L  # as mif() gives it, an integer for the routines
  z <- list(m0 = rnorm(n), s = rnorm(n, -0.5, 0.1), c = rep(0.3, n))
  bounds <- list(lower = c(m0 = -Inf, s = 0, c = -Inf), upper = c(m0 = Inf, s = Inf, c = Inf))
  y <- c(0.3, -0.2, 1.1, 0.5, 0.8, 1.4)
  data <- tavrin:::filter_data(y)
  for (code in c(1L, 3L)) {
    s <- list(n = n, code = code, rw_sd = c(m0 = 0.5, s = 0.2, c = 0), cooling = 0.1, bounds = bounds,
              first = 1:2, later = 2L, threads = NULL)
    dqrng::dqRNGkind("Xoroshiro128+")
    set.seed(8)
    got <- tavrin:::mif_iteration(z, 7, data, family, s, tavrin:::user_context("mif"))
    set.seed(8)
    want <- by_hand(z, 7, y, family, s)
    expect_equal(got$z, want$z, tolerance = 1e-12, info = code)
    expect_identical(got$loglik, -Inf)
    expect_equal(got$estimate, vapply(tavrin:::to_bounded(want$z, bounds), mean, 1), tolerance = 1e-12)
  }
  # Without the collapse the log-likelihoods agree too.
  family2 <- function(theta) { f <- family(theta); f$log_density <- function(y_t, x, t) dnorm(y_t, x, 1, log = TRUE); f }
  set.seed(9)
  got <- tavrin:::mif_iteration(z, 1, data, family2, s, tavrin:::user_context("mif"))
  set.seed(9)
  want <- by_hand(z, 1, y, family2, s)
  expect_equal(got$loglik, want$loglik, tolerance = 1e-12)
  expect_equal(got$z, want$z, tolerance = 1e-12)
})

test_that("the conditional filter holds the reference in slot 1 at every time; without ancestor sampling, its ancestry", {
  # A scalar state, and a state of two components given as paths() gives a
  # path of each (a T x 1 matrix, a T x 2 x 1 array).
  two <- state_space_model(
    init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
    transition = function(x, t) cbind(a = 0.8 * x[, "a"] + rnorm(nrow(x), 0, 0.6), b = x[, "b"] + rnorm(nrow(x), 0, 0.1)),
    log_density = function(y_t, x, t) dnorm(y_t, x[, "a"] + x[, "b"], 0.9, log = TRUE),
    log_transition = function(x_next, x, t)
      dnorm(x_next[, "a"], 0.8 * x[, "a"], 0.6, log = TRUE) + dnorm(x_next[, "b"], x[, "b"], 0.1, log = TRUE))
  nT <- length(ar1$y)
  for (model in list(ar1$model, two)) {
    set.seed(3)
    ref <- paths(particle_filter(ar1$y, model, n = 50, history = TRUE, threshold = 1), 1)
    slot1 <- function(pf) t(vapply(pf$history$particles, function(x) if (is.matrix(x)) x[1, ] else x[[1]],
                                    numeric(NCOL(pf$particles))))
    for (as in c(FALSE, TRUE)) {
      set.seed(4)
      pf <- tavrin:::conditional_filter(ar1$y, model, 15, ref, ancestor_sampling = as)
      expect_equal(drop(slot1(pf)), drop(matrix(ref, nT)), ignore_attr = TRUE, info = paste("ancestor sampling", as))
      expect_true(all(pf$resampled) && all(is.finite(pf$loglik_steps)))
      parent <- pf$history$ancestors[-1, 1]
      if (as) expect_false(all(parent == 1L)) else expect_true(all(parent == 1L))
      # Followed back from slot 1, the genealogy without ancestor sampling
      # is the reference itself.
      if (!as) expect_equal(unname(tavrin:::states_of(pf$history$particles, matrix(1L, nT, 1))),
                            structure(unname(unclass(ref)), time = NULL))
    }
  }
})

test_that("the reference's parent is drawn from W f(x* | x), the others' from W, independently of it", {
  # Over many filters of two times from one reference: the reference's
  # parent at t = 2 is particle 1 with the chance p of W_1(i) f(x*_2 |
  # x_1(i)) (about 0.2 here, against 0.1 for W_1(1) alone); the other 9
  # parents count particle 1 as a binomial of 9 and W_1(1).  The sums of the
  # deviations from their expectations, over their sds, are about N(0, 1).
  y <- ar1$y[1:2]
  n <- 10L
  runs <- if (light) 100 else 400
  set.seed(12)
  d <- replicate(runs, {
    pf <- tavrin:::conditional_filter(y, ar1$model, n, c(0.5, 1))
    h <- pf$history
    W <- exp(h$log_weights[1, ])
    p <- W * dnorm(1, 0.8 * h$particles[[1]], 0.6)
    p <- p[[1]] / sum(p)
    c((h$ancestors[2, 1] == 1L) - p, p * (1 - p),
      sum(h$ancestors[2, -1] == 1L) - (n - 1) * W[[1]], (n - 1) * W[[1]] * (1 - W[[1]]))
  })
  s <- rowSums(d)
  z <- s[c(1, 3)] / sqrt(s[c(2, 4)])
  expect_true(all(abs(z) < 4), label = paste(format(z), collapse = ", "))
})

test_that("every method's other parents given slot 1's are the rest of the method's draws given that one is slot 1's", {
  # Slot 1's parent a drawn by W and the n - 1 others given it, against the
  # method's n draws by resample() with a taken at random among them: the
  # joint law of a and the multiset of the others, by a chi-square test of
  # the two samples' counts of each (a, multiset), the rare ones pooled.
  # W gives the residual methods copies of a (2 and 4) and a remainder of 2
  # and 1 draws; a weight of 0 is never drawn.
  cases <- list(list(W = c(0.05, 0.32, 0.13, 0.25, 0.25), draws = if (light) 2000 else 20000),
                list(W = c(0.5, 0.3, 0, 0.2), draws = if (light) 1000 else 10000))
  key <- function(a, others, n) paste(a, paste(tabulate(others, n), collapse = ""))
  set.seed(21)
  for (case in cases) for (code in seq_along(resample_methods)) {
    W <- case$W
    n <- length(W)
    method <- resample_methods[[code]]
    plain <- replicate(case$draws, {
      ids <- resample(W, n, method)
      k <- sample.int(n, 1L)
      key(ids[[k]], ids[-k], n)
    })
    given <- replicate(case$draws, {
      a <- sample.int(n, 1L, prob = W)
      others <- tavrin:::other_parents(W, a, n, code, "test", 1L)
      c(length(others) == n - 1L, key(a, others, n))
    })
    expect_true(all(given[1, ] == "TRUE"), info = method)
    counts <- table(c(plain, given[2, ]), rep(1:2, each = case$draws))
    rare <- rowSums(counts) < 20
    if (any(rare)) counts <- rbind(counts[!rare, , drop = FALSE], colSums(counts[rare, , drop = FALSE]))
    p <- suppressWarnings(chisq.test(counts)$p.value)
    expect_gt(p, 1e-4, label = sprintf("%s at W = %s: p", method, paste(W, collapse = ", ")))
  }
})

test_that("a traced filter gives, to the bit, the path that paths() draws from its history", {
  # From the same seed, with and without ancestor sampling and of one and of
  # two components; the stream ends where paths() leaves it.
  two <- state_space_model(
    init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
    transition = function(x, t) 0.8 * x + rnorm(length(x), 0, 0.6),
    log_density = function(y_t, x, t) dnorm(y_t, x[, "a"] - x[, "b"], 0.9, log = TRUE),
    log_transition = function(x_next, x, t)
      dnorm(x_next[, "a"], 0.8 * x[, "a"], 0.6, log = TRUE) + dnorm(x_next[, "b"], 0.8 * x[, "b"], 0.6, log = TRUE))
  nT <- length(ar1$y)
  refs <- list(rnorm(nT), cbind(a = rnorm(nT), b = rnorm(nT)))
  data <- tavrin:::filter_data(ar1$y)
  for (j in 1:2) for (as in c(FALSE, TRUE)) {
    model <- list(ar1$model, two)[[j]]
    settings <- tavrin:::filter_settings(6, "multinomial", 1, TRUE)
    settings$always <- TRUE
    settings$reference <- list(x = refs[[j]], ancestors = as, log_transition = unclass(model)$log_transition)
    set.seed(8)
    drawn <- paths(tavrin:::smc(data, model, settings, tavrin:::user_context("test")), 1)
    after <- runif(1)
    set.seed(8)
    traced <- tavrin:::smc(data, model, c(settings, lean = TRUE, trace = TRUE), tavrin:::user_context("test"))
    expect_identical(runif(1), after)
    expect_null(traced$history)
    # The reference makes the se no filter's: none, and no eves to give one.
    expect_true(is.null(traced$eves) && is.na(traced$loglik_se))
    shaped <- if (j == 1) as.vector(drawn) else matrix(drawn, nT, 2, dimnames = list(NULL, c("a", "b")))
    expect_identical(traced$path, shaped, info = paste(j, "components, ancestor sampling", as))
  }
})

test_that("iterated with ancestor sampling, the conditional filter's paths have the Kalman smoother's means", {
  # Sweeps of 10 particles, each drawing the next reference from the
  # genealogy; the means of the paths after a burn-in against the exact
  # smoothing means, within 4 standard errors from 20 batch means of the
  # chain.
  exact <- kalman_filter(ar1$y, ar1$A, 1, ar1$Q, ar1$R, ar1$m1, ar1$P1)$smoothed_mean
  sweeps <- if (light) 120 else 600
  burn <- 20
  set.seed(11)
  ref <- rep(0, length(ar1$y))
  kept <- matrix(NA_real_, sweeps, length(ar1$y))
  for (s in seq_len(sweeps + burn)) {
    pf <- tavrin:::conditional_filter(ar1$y, ar1$model, 10, ref)
    ref <- paths(pf, 1)
    if (s > burn) kept[s - burn, ] <- ref
  }
  batches <- apply(kept, 2, function(v) tapply(v, rep(1:20, each = sweeps / 20), mean))
  se <- apply(batches, 2, sd) / sqrt(20)
  expect_true(all(abs(colMeans(kept) - exact) < 4 * se),
              label = paste(format(round((colMeans(kept) - exact) / se, 1)), collapse = " "))
  # The chain moves: the paths differ from sweep to sweep at every time.
  expect_true(all(apply(kept, 2, function(v) mean(diff(v) != 0)) > 0.3))
})

test_that("the conditional filter refuses what it cannot run, naming the argument and the time", {
  m <- ar1$model
  nT <- length(ar1$y)
  no_lt <- unclass(m)[c("init", "transition", "log_density")]
  dead <- state_space_model(init = unclass(m)$init, transition = unclass(m)$transition,
                            log_density = unclass(m)$log_density, log_transition = function(x_next, x, t) rep(-Inf, length(x)))
  cases <- list(
    list(m, 1, rep(0, nT), TRUE, "'n' must be at least 2"),
    list(m, 10, rep(0, nT - 1), TRUE, "'reference' must be a path of 12 times of the state, as paths\\(filter, 1\\)"),
    list(m, 10, c(rep(0, nT - 1), NA), TRUE, "'reference' must be a path of 12 times"),
    list(no_lt, 10, rep(0, nT), TRUE, "ancestor sampling needs the model's log_transition"),
    list(dead, 10, rep(0, nT), TRUE, "every ancestor of the reference has weight 0 at t = 1"))
  for (case in cases)
    expect_error(tavrin:::conditional_filter(ar1$y, case[[1]], case[[2]], case[[3]], case[[4]]), case[[5]],
                 class = "tavrin_error")
  # Without ancestor sampling log_transition is not needed.
  expect_s3_class(tavrin:::conditional_filter(ar1$y, no_lt, 5, rep(0, nT), FALSE), "tavrin_filter")
})
