# A local level pushed by a covariate a and observed with a noise scaled by
# b, given once through covar and once from the values at each time.
covariate_models <- function(a, b) list(
  by_covar = state_space_model(
    init = function(n, covar) rnorm(n, covar[["a"]]),
    transition = function(x, t, covar) x + covar[["a"]] + rnorm(length(x)),
    log_density = function(y_t, x, t, covar) dnorm(y_t, x, covar[["b"]], log = TRUE),
    log_transition = function(x_next, x, t, covar) dnorm(x_next, x + covar[["a"]], log = TRUE)),
  by_closure = state_space_model(
    init = function(n) rnorm(n, a[[1]]),
    transition = function(x, t) x + a[[t]] + rnorm(length(x)),
    log_density = function(y_t, x, t) dnorm(y_t, x, b[[t]], log = TRUE),
    log_transition = function(x_next, x, t) dnorm(x_next, x + a[[t]], log = TRUE)))

test_that("the parts read through covar what a closure over the values at each time gives, constant or linear", {
  covariates <- data.frame(time = c(0, 2.5, 5, 10), a = c(1, 3, -1, 2), b = c(1, 2, 3, 4))
  y <- data.frame(time = 1:8, y = c(1, 2, 4, 4, 3, 2, 2, 3))
  cases <- list(constant = list(a = c(1, 1, 3, 3, -1, -1, -1, -1), b = c(1, 1, 2, 2, 3, 3, 3, 3)),
                linear = list(a = c(1.8, 2.6, 2.2, 0.6, -1, -0.4, 0.2, 0.8), b = c(1.4, 1.8, 2.2, 2.6, 3, 3.2, 3.4, 3.6)))
  for (interp in names(cases)) {
    m <- covariate_models(cases[[interp]]$a, cases[[interp]]$b)

    record_covar <- function(x, w, t, covar) covar
    set.seed(4)
    got <- particle_filter(y, m$by_covar, n = 30, record = record_covar, covariates = covariates,
                           covariates_interp = interp, history = TRUE, progress = FALSE)
    set.seed(4)
    want <- particle_filter(y, m$by_closure, n = 30, history = TRUE, progress = FALSE)
    expect_equal(got$recorded, cbind(a = cases[[interp]]$a, b = cases[[interp]]$b), label = interp)
    # the same draws; "linear" is to rounding, as approx() and the literal values may differ in the last bit
    expect_equal(got$loglik_steps, want$loglik_steps, tolerance = 1e-12, label = interp)
    expect_equal(got$mean, want$mean, tolerance = 1e-12, label = interp)
    set.seed(5)
    p_got <- paths(got, 3, method = "backward")
    set.seed(5)
    expect_equal(p_got, paths(want, 3, method = "backward"), tolerance = 1e-12, label = interp)
    set.seed(6)
    runs <- particle_filter(y, m$by_covar, n = 30, runs = 2, covariates = covariates, covariates_interp = interp,
                            progress = FALSE)
    set.seed(6)
    expect_equal(vapply(runs, `[[`, 0, "loglik"),
                 vapply(particle_filter(y, m$by_closure, n = 30, runs = 2, progress = FALSE), `[[`, 0, "loglik"),
                 tolerance = 1e-12)
  }
  # a scalar covariate stays named
  one <- particle_filter(1:2, function(n) rnorm(n), function(x, t) x,
                         function(y_t, x, t, covar) dnorm(y_t, x + covar[["z"]], log = TRUE), n = 5,
                         record = function(x, w, t, covar) covar, covariates = data.frame(time = 1, z = 7),
                         progress = FALSE)
  expect_identical(one$recorded, cbind(z = c(7, 7)))
})

test_that("covariates are checked, and what cannot follow them says so", {
  m <- covariate_models(1, 1)$by_covar
  y <- c(1, 2, 3)
  cov <- data.frame(time = 1:3, a = 1, b = 1)
  cases <- list(
    list(covariates = list(time = 1:3, a = 1), what = "must be a data frame of a column 'time'"),
    list(covariates = data.frame(a = 1:3), what = "must be a data frame of a column 'time'"),
    list(covariates = data.frame(time = c(1, 3, 2), a = 1, b = 1), what = "times that increase"),
    list(covariates = data.frame(time = 1:3, a = c(1, NA, 1), b = 1), what = "none NA"),
    list(covariates = data.frame(time = 2:3, a = 1, b = 1), what = "start at time 2, after the first observation's, 1"),
    list(covariates = data.frame(time = 1:2, a = 1, b = 1), interp = "linear", what = "end at time 2, before the last"),
    list(covariates = cov, interp = "spline", what = "'covariates_interp' must be"))
  for (case in cases)
    expect_error(particle_filter(y, m, n = 5, covariates = case$covariates,
                                 covariates_interp = if (is.null(case$interp)) "constant" else case$interp,
                                 progress = FALSE),
                 case$what, fixed = TRUE, class = "tavrin_argument_error")
  expect_error(particle_filter(y, function(n) rnorm(n), function(x, t) x, function(y_t, x, t) dnorm(y_t, x, log = TRUE),
                               n = 5, covariates = cov, progress = FALSE),
               "no part of the model takes an argument 'covar'", class = "tavrin_argument_error")
  pf <- particle_filter(y, m, n = 5, covariates = cov, progress = FALSE)
  expect_error(update(pf, 4), "run with covariates", class = "tavrin_argument_error")
  expect_error(predict(pf), "takes covariates", class = "tavrin_argument_error")
  # one that extends constant past the last covariate time
  expect_equal(particle_filter(y, m, n = 5, covariates = cov[1, ], progress = FALSE, record = function(x, w, t, covar) covar)$recorded,
               matrix(1, 3, 2, dimnames = list(NULL, c("a", "b"))))
})

# A family of the covariate models over log_s, the sd of the level's steps,
# a value or one per particle; each kind of chain and simulate() below is
# run once on each member under one seed.
covariate_family <- function(by_covar, a = NULL, b = NULL) function(theta) {
  s <- exp(theta[["log_s"]])
  if (by_covar) state_space_model(
    init = function(n, covar) rnorm(n, covar[["a"]]),
    transition = function(x, t, covar) x + covar[["a"]] + rnorm(length(x), 0, s),
    log_density = function(y_t, x, t, covar) dnorm(y_t, x, covar[["b"]], log = TRUE),
    log_transition = function(x_next, x, t, covar) dnorm(x_next, x + covar[["a"]], s, log = TRUE),
    observe = function(x, t, covar) rnorm(length(x), x, covar[["b"]]),
    log_init = function(x, covar) dnorm(x, covar[["a"]], log = TRUE))
  else state_space_model(
    init = function(n) rnorm(n, a[[1]]),
    transition = function(x, t) x + a[[t]] + rnorm(length(x), 0, s),
    log_density = function(y_t, x, t) dnorm(y_t, x, b[[t]], log = TRUE),
    log_transition = function(x_next, x, t) dnorm(x_next, x + a[[t]], s, log = TRUE),
    observe = function(x, t) rnorm(length(x), x, b[[t]]),
    log_init = function(x) dnorm(x, a[[1]], log = TRUE))
}

test_that("pmmh, mif, pgibbs and simulate give what a closure over the values at each time gives, and keep the covariates", {
  covariates <- data.frame(time = c(0, 3, 6), a = c(1, -1, 2), b = c(1, 2, 0.5))
  y <- data.frame(time = c(1, 2, 4, 5, 7, 8), y = c(1, 2, 1, 0, 2, 4))
  a <- c(1, 1, -1, -1, 2, 2)  # at the observation times, "constant"
  b <- c(1, 1, 2, 2, 0.5, 0.5)
  start <- c(log_s = 0)
  prior <- function(theta) dnorm(theta[["log_s"]], 0, 1, log = TRUE)
  kinds <- list(
    pmmh = list(run = function(model, ...) pmmh(y, model, prior, start, n = 10, iterations = 4, warmup = 2, ...),
                more = function(fit) pmmh(fit, iterations = 2),
                at = function(fit) summary(fit, runs = 2)$loglik_sd),
    mif = list(run = function(model, ...) mif(y, model, start, rw_sd = c(log_s = 0.1), n = 10, iterations = 2, ...),
               more = function(fit) mif(fit, iterations = 1),
               at = function(fit) logLik(fit, runs = 2)),
    pgibbs = list(run = function(model, ...) pgibbs(y, model, mh_update(model, prior, c(log_s = 0.3), steps = 2), start,
                                                    n = 5, iterations = 3, ...),
                  more = function(fit) pgibbs(fit, iterations = 1)))
  for (kind in names(kinds)) {
    k <- kinds[[kind]]
    set.seed(11)
    got <- k$run(covariate_family(TRUE), covariates = covariates, progress = FALSE)
    set.seed(11)
    want <- k$run(covariate_family(FALSE, a, b), progress = FALSE)
    expect_identical(got$chains, want$chains, label = kind)
    set.seed(12)
    got <- k$more(got)
    set.seed(12)
    want <- k$more(want)
    expect_identical(got$chains, want$chains, label = paste(kind, "continued"))
    if (is.null(k$at)) next
    set.seed(13)
    at_got <- k$at(got)
    set.seed(13)
    expect_identical(at_got, k$at(want), label = paste(kind, "at a point"))
    expect_false(anyNA(at_got))
  }
  set.seed(14)
  fit <- kinds$pmmh$run(covariate_family(TRUE), covariates = covariates, progress = FALSE)
  set.seed(15)
  n_got <- choose_n(fit, runs = 10, tries = 1)
  set.seed(14)
  fit <- kinds$pmmh$run(covariate_family(FALSE, a, b), progress = FALSE)
  set.seed(15)
  expect_identical(n_got, choose_n(fit, runs = 10, tries = 1))

  # simulate() at times 1:8, and at the observations' times
  for (times in list(8, y$time)) {
    at <- if (length(times) == 1L) seq_len(times) else times
    cov_at <- covariates[findInterval(at, covariates$time), ]
    got <- simulate(covariate_family(TRUE)(start), nsim = 3, seed = 16, times = times, covariates = covariates)
    want <- simulate(covariate_family(FALSE, cov_at$a, cov_at$b)(start), nsim = 3, seed = 16, times = length(at))
    if (length(times) > 1L) want[] <- lapply(want, structure, time = at)
    expect_identical(got, want, label = paste("simulate at", length(at), "times"))
    expect_equal(as.data.frame(got)$time, rep(at, 3))
  }
})

test_that("chains refuse covariates that no part reads, and a checkpoint of other covariates", {
  covariates <- data.frame(time = 1, a = 1, b = 1)
  plain <- function(theta) state_space_model(init = function(n) rnorm(n), transition = function(x, t) x + rnorm(length(x)),
                                log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE),
                                log_transition = function(x_next, x, t) dnorm(x_next, x, log = TRUE),
                                observe = function(x, t) rnorm(length(x), x))
  y <- c(1, 2, 3)
  start <- c(log_s = 0)
  calls <- list(
    pmmh = function(...) pmmh(y, plain, function(theta) 0, start, n = 5, iterations = 2, ...),
    mif = function(...) mif(y, plain, start, rw_sd = c(log_s = 0.1), n = 5, iterations = 1, ...),
    pgibbs = function(...) pgibbs(y, plain, function(theta, x, y) theta, start, n = 5, iterations = 1, ...),
    simulate = function(..., progress) simulate(plain(start), times = 3, ...))
  for (name in names(calls))
    expect_error(calls[[name]](covariates = covariates, progress = FALSE),
                 paste0(name, "(): no part of the model takes an argument 'covar'"), fixed = TRUE,
                 class = "tavrin_argument_error")
  # observe alone reads them: simulate() takes them, a filter refuses them
  reads_in_observe <- plain(start)
  reads_in_observe$observe <- function(x, t, covar) rnorm(length(x), x + covar[["a"]])
  expect_identical(simulate(reads_in_observe, seed = 1, times = 2, covariates = covariates)$y -
                     simulate(plain(start), seed = 1, times = 2)$y, c(1, 1))
  expect_error(particle_filter(y, reads_in_observe, n = 5, covariates = covariates, progress = FALSE),
               "no part of the model takes an argument 'covar'", class = "tavrin_argument_error")
  expect_error(pmmh(y, covariate_family(TRUE), function(theta) 0, start, covariates = data.frame(time = 2, a = 1, b = 1)),
               "pmmh(): 'covariates' start at time 2", fixed = TRUE, class = "tavrin_argument_error")
  expect_error(simulate(plain(start), times = c(1, 3, 2)), "'times' must be a count or times that increase")

  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file))
  run <- function(covariates) pmmh(y, covariate_family(TRUE), function(theta) 0, start, n = 5, iterations = 2,
                                   covariates = covariates, checkpoint = file, checkpoint_every = 1, progress = FALSE)
  run(covariates)
  expect_error(run(transform(covariates, a = 2)), "is from another run (other covariates:", fixed = TRUE)
})

# A C++ class reading the covariates a (by its column, found once) and b (by
# name), and its R twin, drawing the same numbers in the same order, with
# log_s a value or one per particle.
pushed_source <- c(
  "#include <tavrin_model.h>",
  "#include <cmath>",
  "class Pushed {",
  " public:",
  "  Pushed(const tavrin::Parameters &p, const tavrin::Covariates &c)",
  "      : s(std::exp(p[\"log_s\"])), a(c.index(\"a\")), cov(c) {}",
  "  template <class G> void init(tavrin::Particles x, G &rng) const {",
  "    const double m = cov.at(1)[a];",
  "    for (int k = 0; k < x.size(); ++k) x(k) = rng.normal(m, 1);",
  "  }",
  "  template <class G> void transition(tavrin::Particles x, int t, G &rng) const {",
  "    const double push = cov.at(t)[a];",
  "    for (int k = 0; k < x.size(); ++k) x(k) = x(k) + push + rng.normal(0, s);",
  "  }",
  "  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t, double *g) const {",
  "    const double b = cov.at(t)[\"b\"];",
  "    for (int k = 0; k < x.size(); ++k) g[k] = R::dnorm(y, x(k), b, 1);",
  "  }",
  "  void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int t, double *out) const {",
  "    const double push = cov.at(t)[a];",
  "    for (int k = 0; k < x.size(); ++k) out[k] = R::dnorm(x_next(0), x(k) + push, s, 1);",
  "  }",
  " private:",
  "  double s;",
  "  int a;",
  "  tavrin::Covariates cov;",
  "};",
  "TAVRIN_MODEL(Pushed)")
pushed_twin <- function(theta) {
  s <- exp(theta[["log_s"]])
  state_space_model(init = function(n, covar) rnorm(n, covar[["a"]], 1),
                    transition = function(x, t, covar) x + covar[["a"]] + rnorm(length(x), 0, s),
                    log_density = function(y_t, x, t, covar) dnorm(y_t, x, covar[["b"]], log = TRUE),
                    log_transition = function(x_next, x, t, covar) dnorm(x_next, x + covar[["a"]], s, log = TRUE))
}

test_that("a C++ class reads the covariates in its compiled filter and mif as its R twin reads covar, on any threads", {
  skip_if_not_installed("Rcpp")
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  skip_without_compiler()
  old <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))
  on.exit(options(old))
  path <- tempfile(fileext = ".cpp")
  writeLines(pushed_source, path)
  pushed <- cpp_model(path)
  covariates <- data.frame(time = c(0, 2.5, 5, 10), a = c(1, 3, -1, 2), b = c(1, 2, 3, 4))
  y <- data.frame(time = 1:8, y = c(1, 2, 4, 4, 3, 2, 2, 3))
  theta <- c(log_s = 0)
  for (interp in c("constant", "linear")) {
    set.seed(1)
    got <- particle_filter(y, pushed(theta), n = 50, covariates = covariates, covariates_interp = interp,
                           progress = FALSE)
    set.seed(1)
    want <- particle_filter(y, pushed_twin(theta), n = 50, covariates = covariates, covariates_interp = interp,
                            progress = FALSE)
    expect_equal(got$loglik_steps, want$loglik_steps, tolerance = 1e-12, label = interp)
    expect_equal(got$particles, want$particles, tolerance = 1e-12, label = interp)
  }
  # On the streams: the push a moves every particle and the data alike, so
  # that pushing by a, or by 0 with the data less the sum of a, filters the
  # same, to rounding, in every block (3000 particles: 12 blocks, on one or
  # two threads), and mif's swarms the same.
  push <- data.frame(time = 1:8, a = c(2, -1, 3, 0.5, -2, 1, 1, -3), b = c(1, 2, 1, 3, 2, 1, 2, 1))
  unpushed <- transform(push, a = 0)
  pushed_y <- transform(y, y = y + cumsum(push$a))
  for (k in 1:2) {
    set.seed(2)
    got <- particle_filter(pushed_y, pushed(theta), n = 3000, threads = k, covariates = push, progress = FALSE)
    set.seed(2)
    want <- particle_filter(y, pushed(theta), n = 3000, threads = k, covariates = unpushed, progress = FALSE)
    expect_equal(got$loglik_steps, want$loglik_steps, tolerance = 1e-9, label = sprintf("threads = %d", k))
    set.seed(3)
    got <- mif(pushed_y, pushed, theta, rw_sd = c(log_s = 0.1), n = 600, iterations = 2, threads = k,
               covariates = push, progress = FALSE)
    set.seed(3)
    want <- mif(y, pushed, theta, rw_sd = c(log_s = 0.1), n = 600, iterations = 2, threads = k,
                covariates = unpushed, progress = FALSE)
    expect_equal(got$chains, want$chains, tolerance = 1e-9, label = sprintf("mif on threads = %d", k))
  }

  fit <- function(family, ...) mif(y, family, theta, rw_sd = c(log_s = 0.1), n = 300, iterations = 2,
                                   covariates = covariates, progress = FALSE, ...)
  set.seed(3)
  got <- fit(pushed)
  set.seed(3)
  expect_equal(got$chains, fit(pushed_twin)$chains, tolerance = 1e-10)
  mifs <- lapply(1:2, function(k) {
    set.seed(4)
    fit(pushed, threads = k)$chains
  })
  expect_identical(mifs[[1]], mifs[[2]])
  # pgibbs(): the compiled conditional filter, with and without ancestor
  # sampling, the twin's chains and paths; and on any threads the same
  sweeps <- function(family, ...) {
    set.seed(6)
    fit <- pgibbs(y, family, function(theta, x, y) c(log_s = log(sd(diff(x)))), theta, n = 8, iterations = 4,
                  warmup = 0, covariates = covariates, progress = FALSE, ...)
    list(chains = fit$chains, paths = unclass(paths(fit)))
  }
  for (ancestors in c(TRUE, FALSE))
    expect_equal(sweeps(pushed, ancestor_sampling = ancestors), sweeps(pushed_twin, ancestor_sampling = ancestors),
                 tolerance = 1e-10, label = sprintf("pgibbs, ancestor_sampling = %s", ancestors))
  expect_identical(sweeps(pushed, threads = 1), sweeps(pushed, threads = 2))
  threaded <- lapply(1:2, function(k) {
    set.seed(5)
    particle_filter(y, pushed(theta), n = 3000, threads = k, covariates = covariates, progress = FALSE)$loglik_steps
  })
  expect_identical(threaded[[1]], threaded[[2]])

  # what cannot reach the class, or does not match it
  cases <- list(
    list(call = quote(particle_filter(y, pushed(theta), n = 5, covariates = covariates[, c("time", "a")])),
         what = "log_density() failed at t = 1: the covariates have no 'b' (they have 'a')"),
    list(call = quote(mif(y, pushed, theta, rw_sd = c(log_s = 0.1), n = 5, iterations = 1, threads = 2,
                          covariates = covariates[, c("time", "b")])),
         what = "the covariates have no 'a' (they have 'b')"),
    list(call = quote(particle_filter(y, pushed(theta), n = 5, covariates = covariates[, c("time", "b")])),
         what = "model() failed: the covariates have no 'a' (they have 'b')"),
    list(call = quote(particle_filter(y, pushed(theta), n = 5)), what = "the model reads covariates, and none reach it here"),
    list(call = quote(particle_filter(y, pushed(theta), n = 5, covariates = covariates, record = function(x, w, t) 1)),
         what = "particle_filter(): 'covariates' reach a model of cpp_model() in its compiled loop only, which takes no 'record'"),
    list(call = quote(pgibbs(y, pushed, function(theta, x, y) theta, theta, n = 5, iterations = 1,
                             method = "systematic", covariates = covariates)),
         what = "in its compiled loop only, which pgibbs() does not run with method \"systematic\""),
    list(call = quote(particle_filter(y, cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))(
                        c(log_q = 1, log_r = 1)), n = 5, covariates = covariates)),
         what = "particle_filter(): no part of the model takes an argument 'covar'"))
  for (case in cases)
    expect_error(suppressWarnings(eval(case$call)), case$what, fixed = TRUE, class = "tavrin_error")
})
