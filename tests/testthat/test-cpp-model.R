# Models written in C++ (cpp_model()): the example Nile model against its R
# twin, and the errors of bad models.  Compiling needs Rcpp and a compiler;
# the example is compiled once for the file, into a cache of its own, and
# under TAVRIN_TEST_LIGHT nothing else is compiled.

skip_without_compiler()
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))

nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
nile_theta <- c(log_q = log(1469), log_r = log(15099))

# A filter under seed 1, with the generator's state after it.
seeded <- function(y, model, ...) {
  set.seed(1)
  pf <- quietly(particle_filter(y, model, ..., history = TRUE, progress = FALSE))
  list(pf = pf, seed = .Random.seed)
}

# The weighted mean and sd of component j, the ESS and the sum of the
# weights at each time, from the particles and log-weights of the history.
weighed <- function(pf, j = 1) {
  x <- lapply(pf$history$particles, as.matrix)
  t(vapply(seq_along(x), function(t) {
    W <- exp(pf$history$log_weights[t, ])
    m <- sum(W * x[[t]][, j])
    c(mean = m, sd = sqrt(sum(W * (x[[t]][, j] - m)^2)), ess = 1 / sum(W^2), total = sum(W))
  }, numeric(4)))
}

test_that("the C++ Nile model gives the filter of its R twin under one seed, by every method", {
  y <- as.numeric(datasets::Nile)
  y[c(3, 40:42)] <- NA  # missing observations leave the weights as they are
  cases <- list(list(method = "systematic", threshold = 0.5, n = 200),
                list(method = "multinomial", threshold = 1, n = 50),
                list(method = "stratified", threshold = 0.8, n = 100),
                list(method = "residual-systematic", threshold = 0.5, n = 100),
                list(method = "residual-multinomial", threshold = 0.3, n = 1500),
                list(method = "systematic", threshold = 0, n = 30),
                list(method = "multinomial", threshold = 0.2, n = 100))  # whose se counts the resamplings
  if (light) cases <- cases[1:2]
  finite_se <- logical(0)
  for (case in cases) {
    info <- paste(case$method, case$threshold, case$n)
    a <- seeded(y, nile_cpp(nile_theta), n = case$n, method = case$method, threshold = case$threshold)
    b <- seeded(y, nile_twin(nile_theta), n = case$n, method = case$method, threshold = case$threshold)
    expect_s3_class(a$pf, "tavrin_filter")
    expect_identical(a$seed, b$seed, info = info)  # the same draws, as many
    expect_identical(a$pf$resampled, b$pf$resampled, info = info)
    expect_identical(a$pf$history$ancestors, b$pf$history$ancestors, info = info)
    expect_identical(a$pf$history$final_ancestors, b$pf$history$final_ancestors, info = info)
    expect_equal(a$pf$loglik, b$pf$loglik, tolerance = 1e-12, info = info)
    # Every other part, the eves and the se among them, numbers to 1e-12
    # (from 1000 particles R sums by crossprod(), in another order), the
    # model aside.
    keep <- setdiff(names(b$pf), "model")
    expect_identical(names(a$pf), names(b$pf), info = info)
    expect_identical(a$pf$eves, b$pf$eves, info = info)
    finite_se <- c(finite_se, is.finite(attr(logLik(a$pf), "se")))
    expect_equal(attr(logLik(a$pf), "se"), attr(logLik(b$pf), "se"), tolerance = 1e-12, info = info)
    expect_equal(unclass(a$pf)[keep], unclass(b$pf)[keep], tolerance = 1e-12, info = info)
    if (case$n < 1000) {  # the same sums, in the same order: to the bit
      expect_identical(a$pf$loglik_steps, b$pf$loglik_steps, info = info)
      expect_identical(a$pf$ess, b$pf$ess, info = info)  # exactly n where the weights are equal
      expect_identical(a$pf$mean, b$pf$mean, info = info)
    }
  }
  expect_true(any(finite_se))  # the se compared where it says something
})

test_that("backward paths of the C++ Nile model, with its log_transition, are those of its R twin", {
  a <- seeded(datasets::Nile, nile_cpp(nile_theta), n = 100)
  b <- seeded(datasets::Nile, nile_twin(nile_theta), n = 100)
  set.seed(3)
  pa <- paths(a$pf, k = 4, method = "backward")
  set.seed(3)
  pb <- paths(b$pf, k = 4, method = "backward")
  expect_equal(pa, pb, tolerance = 1e-12)
  expect_false(isTRUE(all.equal(pa, paths(a$pf, k = 4, method = "genealogy"))))
})

# The R twin of inst/examples/trend_model.cpp, as its top comment gives it:
# a particle's level and then its slope, particle by particle, with
# parameters that are numbers or vectors of one per particle (as mif() gives
# them).
trend_twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_s <- exp(theta[["log_s"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  state_space_model(init = function(n) matrix(rnorm(2 * n, c(1120, 0), c(100, 10)), n, 2, byrow = TRUE),
                    transition = function(x, t) {
                      z <- matrix(rnorm(2 * nrow(x), 0, rbind(sd_q, sd_s)), nrow(x), 2, byrow = TRUE)
                      cbind(x[, 1] + x[, 2] + z[, 1], x[, 2] + z[, 2])
                    },
                    log_density = function(y_t, x, t) dnorm(y_t, x[, 1], sd_r, log = TRUE),
                    observe = function(x, t) rnorm(nrow(x), x[, 1], sd_r))
}

test_that("a C++ model of two components gives the filter of its R twin", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  trend <- cpp_model(system.file("examples", "trend_model.cpp", package = "tavrin"))
  theta <- c(log_q = log(1000), log_s = log(4), log_r = log(15000))
  twin <- trend_twin(theta)
  expect_identical(simulate(trend(theta), nsim = 3, seed = 2, times = 15), simulate(twin, nsim = 3, seed = 2, times = 15))
  pf <- seeded(datasets::Nile, trend(theta), n = 700, threads = 2)$pf  # with threads, of both components
  for (j in 1:2) expect_equal(unname(cbind(pf$mean[, j], pf$sd[, j])), unname(weighed(pf, j)[, c("mean", "sd")]),
                              tolerance = 1e-10, info = j)
  for (method in c("systematic", "residual-stratified")) {
    a <- seeded(datasets::Nile, trend(theta), n = 150, method = method)
    b <- seeded(datasets::Nile, twin, n = 150, method = method)
    expect_identical(a$seed, b$seed, info = method)
    expect_identical(a$pf$history$ancestors, b$pf$history$ancestors, info = method)
    expect_equal(dim(a$pf$mean), c(100L, 2L))
    keep <- setdiff(names(b$pf), "model")
    expect_equal(unclass(a$pf)[keep], unclass(b$pf)[keep], tolerance = 1e-12, info = method)
  }
})

test_that("a C++ model of two components takes its parameters per particle, drawing what one point draws", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  trend <- cpp_model(system.file("examples", "trend_model.cpp", package = "tavrin"))
  theta <- c(log_q = log(1000), log_s = log(4), log_r = log(15000))
  # One point given to each of 6 particles: the per-particle parts, each
  # particle a block of one, draw what the parts of the point draw.
  point <- trend(theta)
  each <- trend(lapply(theta, rep, 6))
  x0 <- cbind(1100 + 1:6, -3:2)
  for (part in list(function(m) m$init(6), function(m) m$transition(x0, 2))) {
    set.seed(5)
    a <- part(each)
    set.seed(5)
    expect_identical(a, part(point))
  }
  expect_identical(each$log_density(1130, x0, 2), point$log_density(1130, x0, 2))
  y <- as.numeric(datasets::Nile)[1:30]
  start <- rbind(theta, theta + c(0.5, -0.5, 0.2))
  sd <- c(log_q = 0.1, log_s = 0.2, log_r = 0.05)
  set.seed(4)
  a <- mif(y, trend, start, sd, n = 40, iterations = 2)
  set.seed(4)
  b <- mif(y, trend_twin, start, sd, n = 40, iterations = 2)
  expect_equal(a$chains, b$chains, tolerance = 1e-12)
  expect_equal(a$state[[2]]$swarm, b$state[[2]]$swarm, tolerance = 1e-12)
})

test_that("pmmh() of the C++ Nile family gives the chains of its R twin under one seed", {
  prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
  fit <- function(family) {
    set.seed(2)
    pmmh(datasets::Nile, family, prior, c(log_q = 7, log_r = 9.6), n = 50, iterations = if (light) 10 else 40,
         progress = FALSE)
  }
  a <- fit(nile_cpp)
  b <- fit(nile_twin)
  expect_equal(a$chains, b$chains, tolerance = 1e-12)
  expect_identical(a$acceptance, b$acceptance)
  expect_gt(nrow(unique(a$chains[[1]][, c("log_q", "log_r")])), 1)  # the chain moved
})

test_that("runs of a C++ model on workers load it from the cache and give the runs of the session", {
  skip_if(light, "starts R workers")
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  runs <- function() {
    set.seed(5)
    lapply(particle_filter(datasets::Nile, nile_cpp(nile_theta), n = 100, runs = 3, progress = FALSE),
           function(pf) pf[c("loglik", "ess", "particles")])
  }
  future::plan(future::sequential)
  a <- runs()
  future::plan(future::multisession, workers = 2)
  expect_identical(runs(), a)
})

test_that("cpp_model_family() of compiled parts gives the filter of cpp_model(), and checks its parts", {
  # The parts of the compiled example, as a package's Rcpp functions would be.
  compiled <- tavrin:::compiled_model(normalizePath(system.file("examples", "nile_model.cpp", package = "tavrin")))
  parts <- compiled[c("run", "init", "transition", "log_density", "log_transition", "observe", "check")]
  family <- cpp_model_family(parts, "pkg::nile")
  a <- seeded(datasets::Nile, family(nile_theta), n = 100)
  b <- seeded(datasets::Nile, nile_cpp(nile_theta), n = 100)
  keep <- setdiff(names(b$pf), "model")
  expect_identical(unclass(a$pf)[keep], unclass(b$pf)[keep])
  expect_identical(a$seed, b$seed)
  expect_error(family(c(log_r = 9)), "^pkg::nile: theta has no 'log_q'")
  expect_identical(simulate(family(nile_theta), seed = 3, times = 10), simulate(nile_cpp(nile_theta), seed = 3, times = 10))
  for (part in c("log_transition", "observe"))
    expect_null(unclass(cpp_model_family(parts[names(parts) != part], "pkg::nile")(nile_theta))[[part]], info = part)
  # The family and its models by class; what the class has by name, or,
  # from a package built against the older header, unnamed in its order.
  expect_s3_class(family, "tavrin_cpp_family")
  expect_s3_class(family(nile_theta), c("tavrin_cpp_model", "tavrin_model"), exact = TRUE)
  expect_identical(parts$check(nile_theta)[c("dim", "log_transition", "observe", "proposal", "init_draws")],
                   c(dim = 1L, log_transition = 1L, observe = 1L, proposal = 0L, init_draws = 1L))
  old <- function(theta) unname(parts$check(theta)[c("dim", "log_transition", "init_draws", "transition_draws",
                                                     "observe", "proposal", "proposal_draws")])
  older <- cpp_model_family(replace(parts, "check", list(old)), "pkg::nile")
  expect_identical(attr(older(nile_theta), "tavrin_cpp")[c("dim", "draws", "guided")],
                   attr(family(nile_theta), "tavrin_cpp")[c("dim", "draws", "guided")])
  expect_identical(simulate(older(nile_theta), seed = 3, times = 10), simulate(family(nile_theta), seed = 3, times = 10))
  expect_false(is.null(unclass(older(nile_theta))$log_transition))
  for (case in list(list(parts[-(1:2)], "x", "'parts' has no run, init$"),
                    list(replace(parts, "check", list(1)), "x", "'parts\\$check' must be a function"),
                    list(parts, "", "'name' is empty; give the model's name in errors"),
                    list(parts, NA_character_, "'name' must be a string, the model's name in errors"),
                    list(list(), "x", "'parts' is an empty list; give a list of the functions run, init, transition"),
                    list(unname(parts), "x", "'parts' must be a named list of the functions run, init, transition")))
    expect_error(cpp_model_family(case[[1]], case[[2]]), paste0("^cpp_model_family\\(\\): ", case[[3]]), info = case[[3]])
})

# With threads the filter is a function of the seed and n alone: blocks of
# 256 particles on streams of their own, whatever the number of threads.
test_that("threads = 1, 2 and 4 give one filter, which the seed gives again and which moves R's stream", {
  y <- as.numeric(datasets::Nile)
  y[c(3, 40:42)] <- NA
  cases <- list(list(n = 1000, method = "systematic", threshold = 0.5),  # 3 blocks and a short one
                list(n = 5, method = "multinomial", threshold = 1),       # one short block
                list(n = 600, method = "residual-stratified", threshold = 0.8))
  for (case in cases) {
    info <- paste(case$method, case$n)
    pfs <- lapply(c(1, 2, 4), function(k) seeded(y, nile_cpp(nile_theta), n = case$n, method = case$method,
                                                 threshold = case$threshold, threads = k))
    for (b in pfs[-1]) {
      expect_identical(b$seed, pfs[[1]]$seed, info = info)
      expect_identical(unclass(b$pf)[names(b$pf) != "model"], unclass(pfs[[1]]$pf)[names(b$pf) != "model"],
                       info = info)
    }
    expect_identical(seeded(y, nile_cpp(nile_theta), n = case$n, method = case$method, threshold = case$threshold,
                            threads = 2)$pf$history, pfs[[1]]$pf$history, info = info)
    set.seed(1)
    before <- .Random.seed
    expect_false(identical(pfs[[1]]$seed, before), info = info)  # the streams were seeded from R's
    expect_false(isTRUE(all.equal(pfs[[1]]$pf$loglik, seeded(y, nile_cpp(nile_theta), n = case$n,
                                                              method = case$method,
                                                              threshold = case$threshold)$pf$loglik)),
                 info = info)  # R's generator draws another filter
  }
  # The filter of another seed is another; runs go with threads as one by one.
  set.seed(2)
  other <- particle_filter(y, nile_cpp(nile_theta), n = 1000, threads = 2, progress = FALSE)
  expect_false(isTRUE(all.equal(other$loglik, pfs[[1]]$pf$loglik)))
  runs <- function(k) {
    set.seed(5)
    lapply(particle_filter(y, nile_cpp(nile_theta), n = 300, runs = 2, threads = k, progress = FALSE),
           function(pf) pf[c("loglik", "particles", "stream")])
  }
  expect_identical(runs(4), runs(1))
  # The streams take two of R's uniforms at the call: never resampling, the
  # filter draws nothing else of R's, and another seed draws another.
  set.seed(1)
  a <- quietly(particle_filter(y, nile_cpp(nile_theta), n = 300, threshold = 0, threads = 2, progress = FALSE))
  after <- .Random.seed
  set.seed(1)
  stats::runif(2)
  expect_identical(after, .Random.seed)
  set.seed(2)
  b <- quietly(particle_filter(y, nile_cpp(nile_theta), n = 300, threshold = 0, threads = 2, progress = FALSE))
  expect_false(isTRUE(all.equal(a$particles, b$particles)))
})

# The filter's summaries from the blocks' sums are those of its particles
# and weights.
test_that("with threads, the means, sds and ESS are those of the particles and weights of every time", {
  pf <- seeded(datasets::Nile, nile_cpp(nile_theta), n = 1000, threshold = 0.3, threads = 2)$pf
  w <- weighed(pf)
  expect_equal(w[, "total"], rep(1, 100), tolerance = 1e-12)
  expect_equal(pf$mean, w[, "mean"], tolerance = 1e-10)
  expect_equal(pf$sd, w[, "sd"], tolerance = 1e-10)
  expect_equal(pf$ess, w[, "ess"], tolerance = 1e-10)
  expect_true(any(pf$resampled) && !all(pf$resampled))
})

# The bounds are about 1.5 times the largest errors over 20 seeds at n =
# 20000 (0.17 in loglik, 9 Kalman sds / sqrt(n) in the filtered mean, 8 /
# sqrt(n) in the ratio of the sds): the blocks' sums pooled are the
# population's.
test_that("the filter with threads agrees with the Kalman filter, and its likelihood is unbiased", {
  kf <- kalman_filter(datasets::Nile, 1, 1, exp(nile_theta[["log_q"]]), exp(nile_theta[["log_r"]]), 1120, 100^2)
  kf$sd <- sqrt(kf$var)
  n <- 20000
  set.seed(3)
  pf <- particle_filter(datasets::Nile, nile_cpp(nile_theta), n = n, threads = 2, progress = FALSE)
  expect_lt(abs(pf$loglik - kf$loglik), 0.3)
  expect_lt(max(abs(pf$mean - kf$mean) / kf$sd), 13 / sqrt(n))
  expect_lt(max(abs(pf$sd / kf$sd - 1)), 11 / sqrt(n))
  # exp(loglik) is unbiased: 300 particles, a block and a short one.
  set.seed(7)
  runs <- if (light) 100 else 400
  z <- exp(replicate(runs, particle_filter(datasets::Nile, nile_cpp(nile_theta), n = 300, threads = 2,
                                           progress = FALSE)$loglik) - kf$loglik)
  se <- sd(z) / sqrt(runs)
  expect_lt(abs(mean(z) - 1), 4 * se)
  expect_lt(se, if (light) 0.1 else 0.05)  # the check has power
})

test_that("simulate() of a C++ model with observe draws what its R twin draws under one seed", {
  a <- simulate(nile_cpp(nile_theta), nsim = 4, seed = 6, times = 30)
  b <- simulate(nile_twin(nile_theta), nsim = 4, seed = 6, times = 30)
  expect_identical(a, b)
  expect_false(isTRUE(all.equal(a[[1]]$y, a[[1]]$x)))  # observed with noise
  set.seed(6)
  expect_identical(simulate(nile_cpp(nile_theta), times = 30), simulate(nile_twin(nile_theta), seed = 6, times = 30),
                   ignore_attr = TRUE)  # on the session's stream too
})

test_that("the R functions of a C++ model draw as the compiled loop does", {
  model <- nile_cpp(nile_theta)
  parts <- unclass(model)[c("init", "transition", "log_density")]
  a <- seeded(datasets::Nile, model, n = 100)
  b <- seeded(datasets::Nile, parts, n = 100)
  expect_identical(a$seed, b$seed)
  expect_identical(a$pf$history$ancestors, b$pf$history$ancestors)
  expect_equal(a$pf$loglik, b$pf$loglik, tolerance = 1e-12)
})

test_that("bad parameters are named, and bad numbers stop the filter at their time and particle", {
  expect_error(nile_cpp(c(log_q = 1)), "nile_model.cpp: theta has no 'log_r' (the parameters given: log_q)",
               fixed = TRUE, class = "tavrin_error")
  expect_error(nile_cpp(c(a = 1, b = 2)), "theta has no 'log_q', 'log_r'", fixed = TRUE)
  expect_error(nile_cpp(c(1, 2)), "'theta' must be a named numeric vector", fixed = TRUE)
  # log_r = NaN: every log-density NaN; log_q = Inf: R::rnorm(0, Inf) is NaN,
  # so the first move gives NaN particles.
  expect_error(particle_filter(1:5, nile_cpp(c(log_q = 1, log_r = NaN)), n = 10),
               "log_density returned NaN at t = 1 (particle 1); expected numbers below +Inf", fixed = TRUE,
               class = "tavrin_error")
  expect_error(particle_filter(1:5, nile_cpp(c(log_q = Inf, log_r = 1)), n = 10),
               "transition returned .* at t = 2", class = "tavrin_error")
  expect_error(cpp_model(file.path(tempdir(), "no-such-model.cpp")), "there is no file", fixed = TRUE)
  # With threads, in worker threads, the same errors: the first particle of
  # the population, in a block after the first.
  expect_error(particle_filter(1:5, nile_cpp(c(log_q = 1, log_r = NaN)), n = 600, threads = 2),
               "log_density returned NaN at t = 1 (particle 1); expected numbers below +Inf", fixed = TRUE,
               class = "tavrin_error")
  expect_error(particle_filter(1:5, nile_cpp(c(log_q = Inf, log_r = 1)), n = 600, threads = 2),
               "transition returned NaN at t = 2 (particle 1)", fixed = TRUE, class = "tavrin_error")
  for (bad in list(0, 1.5, "2", c(1, 2), NA))
    expect_error(particle_filter(1:5, nile_cpp(nile_theta), n = 10, threads = bad),
                 "particle_filter(): 'threads' must be a single whole number from 1", fixed = TRUE,
                 info = deparse(bad))
  expect_error(particle_filter(1:5, nile_cpp(nile_theta), n = 10, threads = 2, record = function(x, w, t) 1),
               "particle_filter(): 'threads' runs the filter's loop in C++, which takes no 'record'", fixed = TRUE)
  expect_error(update(quietly(particle_filter(1:5, nile_cpp(nile_theta), n = 10, threads = 1, progress = FALSE)), 6:7),
               "update(): a filter run with 'threads' cannot go on", fixed = TRUE)
  expect_error(particle_filter(1:5, nile_twin(nile_theta), n = 10, threads = 2),
               "particle_filter(): 'threads' runs a model of cpp_model() on parallel streams; this model is written in R",
               fixed = TRUE, class = "tavrin_error")
})

test_that("update() goes on with a C++ filter as one longer filter; record() sees what the C++ loop gives", {
  y <- as.numeric(datasets::Nile)
  filter <- function(y, ...) {
    set.seed(8)
    quietly(particle_filter(y, nile_cpp(nile_theta), n = 100, progress = FALSE, ...))
  }
  whole <- filter(y)
  more <- quietly(update(filter(y[1:60]), y[61:100], progress = FALSE))
  expect_identical(more$resampled, whole$resampled)
  expect_equal(more[c("loglik", "loglik_steps", "ess", "mean", "particles")],
               whole[c("loglik", "loglik_steps", "ess", "mean", "particles")], tolerance = 1e-12)
  recorded <- filter(y, record = function(x, w, t) sum(w * x))
  expect_equal(recorded$recorded, whole$mean, tolerance = 1e-12)
  expect_equal(recorded$loglik, whole$loglik, tolerance = 1e-12)
})

test_that("a file that does not compile is named with its line, and an exception with its part and time", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  dir <- file.path(tempdir(), "tavrin-cpp-bad")
  dir.create(dir, showWarnings = FALSE)
  model_file <- function(name, body,
                         init = "void init(tavrin::Particles x) const { for (int k = 0; k < x.size(); ++k) x(k) = R::norm_rand(); }") {
    path <- file.path(dir, name)
    writeLines(c("#include <tavrin_model.h>", "class M {", " public:",
                 "  explicit M(const tavrin::Parameters &p) : s(p[\"s\"]) {}",
                 paste0("  ", init),
                 body,
                 "  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g) const {",
                 "    for (int k = 0; k < x.size(); ++k) g[k] = R::dnorm(y, x(k), s, 1);",
                 "  }",
                 "  double s;", "};", "TAVRIN_MODEL(M)"), path)
    path
  }
  bad <- model_file("bad.cpp", "  void transition(tavrin::Particles x, int) const { x(0) += undeclared; }")
  err <- expect_error(suppressMessages(cpp_model(bad)), class = "tavrin_compile_error")
  expect_match(conditionMessage(err), "bad.cpp did not compile:\nline 6: error: .*undeclared")
  lacking <- model_file("lacking.cpp", "")  # no transition
  expect_error(suppressMessages(cpp_model(lacking)), "has no member named .transition.", class = "tavrin_compile_error")
  # A proposal the filter cannot call would leave it a bootstrap filter.
  odd <- model_file("odd.cpp", paste("  void transition(tavrin::Particles, int) const {}",
                                     "  void proposal(tavrin::Particles, const tavrin::Observation &, int, double *) const {}",
                                     sep = "\n"))
  expect_error(suppressMessages(cpp_model(odd)), "the model's proposal must be template <class G> void proposal",
               fixed = TRUE, class = "tavrin_compile_error")
  throws <- model_file("throws.cpp", "  void transition(tavrin::Particles, int t) const { if (t == 4) Rcpp::stop(\"boom\"); }")
  expect_error(particle_filter(1:9, cpp_model(throws)(c(s = 1)), n = 10),
               "transition() failed at t = 4: boom", fixed = TRUE, class = "tavrin_run_error")
  # A model that draws from R's generator directly cannot run on threads:
  # the error names the parts and what to write.
  expect_error(particle_filter(1:9, cpp_model(throws)(c(s = 1)), n = 10, threads = 2),
               paste("'threads' needs a model whose init and transition draw from the generator they are given;",
                     "the init and transition of throws.cpp take none"), fixed = TRUE, class = "tavrin_error")
  half <- model_file("half.cpp", "  template <class G> void transition(tavrin::Particles x, int, G &rng) const {}")
  err <- expect_error(particle_filter(1:9, cpp_model(half)(c(s = 1)), n = 10, threads = 1), class = "tavrin_error")
  expect_match(conditionMessage(err), "the init of half.cpp takes none .*: write template <class G> void init\\(")
  # An exception in a worker thread (the short last block throws at t = 4:
  # a std::exception of 88 particles, anything else of 44) is the filter's
  # error with the part and the time.
  generator_init <- "template <class G> void init(tavrin::Particles x, G &rng) const { for (int k = 0; k < x.size(); ++k) x(k) = rng.norm(); }"
  threaded <- model_file("threaded.cpp", paste(
    "  template <class G> void transition(tavrin::Particles x, int t, G &rng) const {",
    "    if (t == 4 && x.size() < 64) throw 1;",
    "    if (t == 4 && x.size() < tavrin::block_size) throw std::runtime_error(\"boom\");",
    "    for (int k = 0; k < x.size(); ++k) x(k) += rng.normal(0, 1);",
    "  }", sep = "\n"), init = generator_init)
  model <- cpp_model(threaded)(c(s = 1))
  for (k in c(1, 2)) {
    expect_error(particle_filter(1:9, model, n = 600, threads = k),
                 "transition() failed at t = 4: boom", fixed = TRUE, class = "tavrin_run_error")
    expect_error(particle_filter(1:9, model, n = 600, threads = k, runs = 2),
                 "transition() failed at t = 4 (run 1): boom", fixed = TRUE, class = "tavrin_run_error")
  }
  expect_error(particle_filter(1:9, model, n = 300, threads = 2),
               "transition() failed at t = 4: an exception that is not a std::exception", fixed = TRUE,
               class = "tavrin_run_error")
  set.seed(1)
  expect_identical(particle_filter(1:3, model, n = 512, threads = 2)$n, 512L)  # blocks all full: no throw
})

# A guided filter in C++: the Nile's locally optimal proposal against its R
# twin, and with threads against the Kalman filter.
test_that("a C++ model with a proposal gives the guided filter of its R twin, and runs on threads", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  guided <- cpp_model(system.file("examples", "nile_guided.cpp", package = "tavrin"))
  twin <- function(theta) {
    q <- exp(theta[["log_q"]])
    r <- exp(theta[["log_r"]])
    sd_q <- exp(theta[["log_q"]] / 2)
    v <- 1 / (1 / q + 1 / r)
    model <- unclass(nile_twin(theta))
    state_space_model(init = model$init, transition = model$transition, log_density = model$log_density,
                      proposal = function(x, y_t, t) {
                        if (is.na(y_t)) return(list(x = x + rnorm(length(x), 0, sd_q), log_weight = rep(0, length(x))))
                        m <- v * (x / q + y_t / r)
                        new <- rnorm(length(x), m, sqrt(v))
                        list(x = new, log_weight = dnorm(new, x, sd_q, log = TRUE) - dnorm(new, m, sqrt(v), log = TRUE))
                      })
  }
  y <- as.numeric(datasets::Nile)
  y[c(3, 40:42)] <- NA
  for (case in list(list(method = "systematic", threshold = 0.5, n = 200),
                    list(method = "multinomial", threshold = 1, n = 50),
                    list(method = "stratified", threshold = 0.9, n = 100))) {
    info <- paste(case$method, case$threshold)
    a <- seeded(y, guided(nile_theta), n = case$n, method = case$method, threshold = case$threshold)
    b <- seeded(y, twin(nile_theta), n = case$n, method = case$method, threshold = case$threshold)
    expect_true(a$pf$guided, info = info)
    expect_identical(a$seed, b$seed, info = info)
    expect_identical(a$pf$resampled, b$pf$resampled, info = info)
    expect_identical(a$pf$history$ancestors, b$pf$history$ancestors, info = info)
    expect_equal(a$pf$loglik, b$pf$loglik, tolerance = 1e-12, info = info)
    keep <- setdiff(names(b$pf), "model")
    expect_equal(unclass(a$pf)[keep], unclass(b$pf)[keep], tolerance = 1e-12, info = info)
  }
  expect_true(any(a$pf$resampled) && !all(a$pf$resampled))
  # The model's R proposal, which record() runs the loop with, draws the same.
  r <- seeded(y, guided(nile_theta), n = 100, method = "stratified", threshold = 0.9, record = function(x, w, t) 1)
  expect_equal(r$pf$loglik, a$pf$loglik, tolerance = 1e-12)
  expect_identical(r$seed, a$seed)
  # With threads, one filter for 1 and 2 threads, near the Kalman filter's
  # likelihood: at n = 2000 the sd of the optimal proposal's estimate is
  # 0.2 (100 seeds), so the mean of 4 lies within 0.35 but one time in 1000.
  y <- as.numeric(datasets::Nile)
  one <- seeded(y, guided(nile_theta), n = 2000, threads = 1)
  two <- seeded(y, guided(nile_theta), n = 2000, threads = 2)
  expect_identical(one$pf$loglik_steps, two$pf$loglik_steps)
  expect_identical(one$pf$history$ancestors, two$pf$history$ancestors)
  kf <- kalman_filter(y, 1, 1, exp(nile_theta[["log_q"]]), exp(nile_theta[["log_r"]]), 1120, 100^2)
  more <- vapply(2:4, function(s) {
    set.seed(s)
    particle_filter(y, guided(nile_theta), n = 2000, threads = 2, progress = FALSE)$loglik
  }, numeric(1))
  expect_lt(abs(mean(c(two$pf$loglik, more)) - kf$loglik), 0.35)
  # log_q = -Inf: q = 0 makes the proposal's mean 0 * Inf, NaN particles.
  for (threads in list(NULL, 2))
    expect_error(particle_filter(1:5, guided(c(log_q = -Inf, log_r = 1)), n = 300, threads = threads),
                 "proposal returned x = NaN at t = 2 (particle 1)", fixed = TRUE, class = "tavrin_error")
  expect_error(guided(list(log_q = 1:3, log_r = 1:3)), "nile_guided.cpp: the model's proposal takes no parameters per particle",
               fixed = TRUE)
})

options(old_cache)

test_that("a C++ model takes its parameters per particle: mif() gives the chains of its R twin", {
  y <- as.numeric(datasets::Nile)[1:40]
  start <- rbind(c(log_q = 6, log_r = 10), c(log_q = 8, log_r = 9))
  sd <- c(log_q = 0.1, log_r = 0.05)
  set.seed(4)
  a <- mif(y, nile_cpp, start, sd, n = 60, iterations = 4, lower = c(log_r = 5))
  set.seed(4)
  b <- mif(y, nile_twin, start, sd, n = 60, iterations = 4, lower = c(log_r = 5))
  expect_equal(a$chains, b$chains, tolerance = 1e-12)
  expect_equal(a$state[[2]]$swarm, b$state[[2]]$swarm, tolerance = 1e-12)

  expect_error(nile_cpp(list(log_q = c(1, 2, 3), log_r = c(1, 2))), "vectors of one length.*3, 2")
  expect_error(nile_cpp(list(log_q = 1:3, lg_r = 1:3)), "theta has no 'log_r'", fixed = TRUE)
  expect_error(nile_cpp(list(log_q = 1:3, log_r = 1:3))$init(4), "parameters for 3 particles, not 4")
  # Values of one length 1 are one point: the loop runs in C++.
  expect_identical(attr(nile_cpp(as.list(nile_theta)), "tavrin_cpp")$theta, nile_theta)
})


test_that("pmmh(threads =) runs the chains' filters on the parallel streams, the same chains for every count", {
  prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
  fit <- function(threads, family = nile_cpp, ...) {
    set.seed(2)
    pmmh(datasets::Nile, family, prior, c(log_q = 7, log_r = 9.6), n = 300, iterations = 20, threads = threads,
         progress = FALSE, ...)
  }
  one <- fit(1)
  expect_identical(fit(2)$chains, one$chains)
  expect_false(identical(fit(NULL)$chains, one$chains))  # R's generator draws other chains
  expect_gt(nrow(unique(one$chains[[1]][, c("log_q", "log_r")])), 1)
  expect_identical(pmmh(one, iterations = 5, progress = FALSE)$threads, 1L)
  expect_error(fit(2, nile_twin), "pmmh(): 'threads' runs a model of cpp_model() on parallel streams", fixed = TRUE)
})

test_that("a C++ model keeps the predictive figures of its R twin, and refuses them with threads", {
  y <- as.numeric(datasets::Nile)[1:30]
  set.seed(2)
  a <- particle_filter(y, nile_cpp(nile_theta), n = 200, predictive = TRUE, progress = FALSE)
  set.seed(2)
  b <- particle_filter(y, nile_twin(nile_theta), n = 200, predictive = TRUE, progress = FALSE)
  expect_identical(a$predictive, b$predictive)
  expect_identical(unique(a$predictive$component), c("state", "observation"))
  expect_error(particle_filter(y, nile_cpp(nile_theta), n = 200, predictive = TRUE, threads = 2, progress = FALSE),
               "'predictive' figures are not kept by the compiled loop", class = "tavrin_argument_error")
})
