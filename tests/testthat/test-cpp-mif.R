# mif() of a C++ family: each iteration runs whole in the compiled code,
# drawing on R's generator what the R twin draws in the R loop, and with
# `threads` on the parallel streams, the same chains for every count.  Under
# TAVRIN_TEST_LIGHT only the example Nile, which test-cpp-model.R compiles
# too, is compiled.

skip_without_compiler()
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))

nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
trend_cpp <- if (!light) cpp_model(system.file("examples", "trend_model.cpp", package = "tavrin"))

# The R twin of the trend example (the Nile's is helper-models.R's).
trend_twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_s <- exp(theta[["log_s"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  state_space_model(init = function(n) matrix(rnorm(2 * n, c(1120, 0), c(100, 10)), n, 2, byrow = TRUE),
                    transition = function(x, t) {
                      z <- matrix(rnorm(2 * nrow(x), 0, rbind(sd_q, sd_s)), nrow(x), 2, byrow = TRUE)
                      cbind(x[, 1] + x[, 2] + z[, 1], x[, 2] + z[, 2])
                    },
                    log_density = function(y_t, x, t) dnorm(y_t, x[, 1], sd_r, log = TRUE))
}

y <- as.numeric(datasets::Nile)[1:40]

# expr with the R loop's resampling, draw_ids(), an error: a compiled
# iteration never calls it.
without_r_loop <- function(expr) {
  ns <- asNamespace("tavrin")
  kept <- ns$draw_ids
  unlockBinding("draw_ids", ns)
  assign("draw_ids", function(...) stop("the R loop ran"), envir = ns)
  on.exit({
    assign("draw_ids", kept, envir = ns)
    lockBinding("draw_ids", ns)
  })
  expr
}

test_that("mif() of a C++ family runs in C++ and gives its R twin's chains, bounded on any side, with ivp", {
  cases <- list(
    list(family = nile_cpp, twin = nile_twin, start = rbind(c(log_q = 6, log_r = 10), c(log_q = 8, log_r = 9)),
         sd = c(log_q = 0.1, log_r = 0.05), lower = c(log_r = 5), upper = NULL, ivp = character()),
    list(family = nile_cpp, twin = nile_twin, start = rbind(c(log_q = 7, log_r = 9.5)),
         sd = c(log_q = 0.2, log_r = 0.1), lower = c(log_q = 1), upper = c(log_q = 12, log_r = 12), ivp = "log_q"),
    list(family = trend_cpp, twin = trend_twin, start = rbind(c(log_q = 7, log_s = 1.4, log_r = 9.6)),
         sd = c(log_q = 0.1, log_s = 0.2, log_r = 0.05), lower = NULL, upper = c(log_s = 4), ivp = "log_s"))
  for (i in seq_along(cases)) {
    if (light && i == 3L) next
    case <- cases[[i]]
    fit <- function(family) {
      set.seed(4)
      mif(y, family, case$start, case$sd, n = 50, iterations = 3, lower = case$lower, upper = case$upper,
          ivp = case$ivp)
    }
    b <- fit(case$twin)
    a <- without_r_loop(fit(case$family))
    expect_equal(a$chains, b$chains, tolerance = 1e-10, info = i)
    expect_equal(lapply(a$state, `[[`, "swarm"), lapply(b$state, `[[`, "swarm"), tolerance = 1e-10, info = i)
    expect_identical(a$state[[1]]$seed, b$state[[1]]$seed, info = i)  # the chain's stream moved alike
  }
})

test_that("mif(threads =) runs on the parallel streams: the same chains for 1, 2 and 5 threads, continued too", {
  fit <- function(threads, iterations = 2, family = nile_cpp, start = c(log_q = 7, log_r = 9.6),
                  sd = c(log_q = 0.1, log_r = 0.05)) {
    set.seed(3)
    mif(y, family, rbind(start, start + 0.5), sd, n = 600, iterations = iterations, threads = threads,
        lower = c(log_r = 5))
  }
  one <- fit(1)
  expect_identical(one$threads, 1L)
  for (k in c(2, 5)) expect_identical(fit(k)$chains, one$chains, info = k)
  expect_false(isTRUE(all.equal(fit(NULL)$chains, one$chains)))  # R's generator draws other chains
  expect_gt(length(unique(one$chains[[1]][, "log_q"])), 1)
  expect_identical(mif(one, iterations = 1, progress = FALSE)$chains, fit(1, iterations = 3)$chains)
  if (!light) {
    trend <- function(threads) fit(threads, family = trend_cpp, start = c(log_q = 7, log_s = 1.4, log_r = 9.6),
                                   sd = c(log_q = 0.1, log_s = 0.2, log_r = 0.05))
    expect_identical(trend(2)$chains, trend(5)$chains)
  }

  expect_error(fit(2, family = nile_twin), "mif(): 'threads' runs a family of cpp_model() on parallel streams",
               fixed = TRUE)
  expect_error(fit(0), "'threads'")
})

test_that("an iteration on the streams weighs as the bootstrap filter: its log-likelihood is the Kalman filter's", {
  # No walk (rw_sd 0): each iteration is a bootstrap filter at one theta,
  # resampling at every time, on 3 blocks of the streams.
  theta <- c(log_q = log(1469), log_r = log(15099))
  set.seed(11)
  fit <- mif(y, nile_cpp, theta, c(log_q = 0, log_r = 0), n = 700, iterations = 8, threads = 2)
  exact <- kalman_filter(y, 1, 1, exp(theta[["log_q"]]), exp(theta[["log_r"]]), 1120, 100^2)$loglik
  ll <- fit$chains[[1]][, "loglik"]
  expect_lt(abs(mean(ll) - exact), 4 * sd(ll) / sqrt(length(ll)) + 0.05)
  expect_equal(unname(fit$chains[[1]][1, 1:2]), unname(theta), tolerance = 1e-12)  # no walk: theta stays put
})

test_that("each particle's model is built from its own parameters, whatever it asks for", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  path <- file.path(tempdir(), "tavrin-cpp-switch.cpp")
  # The constructor asks for b or for c as the particle's sign says: the
  # names asked for change from one particle to the next.
  writeLines(c(
    "#include <tavrin_model.h>",
    "class M {",
    " public:",
    "  explicit M(const tavrin::Parameters &p) : v(p[\"sign\"] > 0 ? p[\"b\"] : p[\"c\"]) {}",
    "  template <class G> void init(tavrin::Particles x, G &) const { for (int k = 0; k < x.size(); ++k) x(k) = v; }",
    "  template <class G> void transition(tavrin::Particles x, int, G &) const {",
    "    for (int k = 0; k < x.size(); ++k) x(k) += v;",
    "  }",
    "  void log_density(const tavrin::Observation &, tavrin::ConstParticles x, int, double *g) const {",
    "    for (int k = 0; k < x.size(); ++k) g[k] = 0;",
    "  }",
    " private:",
    "  double v;",
    "};",
    "TAVRIN_MODEL(M)"), path)
  family <- cpp_model(path)
  each <- family(list(sign = c(1, -1, -1, 1, -1), b = 1:5, c = 11:15))
  expect_identical(each$init(5), c(1, 12, 13, 4, 15))
  expect_identical(each$transition(rep(0, 5), 2), c(1, 12, 13, 4, 15))
})

test_that("a part that fails in a compiled iteration is named with its time, iteration and chain", {
  skip_if(light, "one compile under TAVRIN_TEST_LIGHT")
  dir <- file.path(tempdir(), "tavrin-cpp-mif")
  dir.create(dir, showWarnings = FALSE)
  path <- file.path(dir, "fails.cpp")
  # Fails at t = 3 as `fault` says, the particles of an `at` of 3 only: 1
  # throws 42 in transition, 2 a std::runtime_error, 3 a log-density of NaN.
  writeLines(c(
    "#include <tavrin_model.h>",
    "class M {",
    " public:",
    "  explicit M(const tavrin::Parameters &p) : fault(std::lround(p[\"fault\"])), at(std::lround(p[\"at\"])) {}",
    "  template <class G> void init(tavrin::Particles x, G &rng) const {",
    "    for (int k = 0; k < x.size(); ++k) x(k) = rng.norm();",
    "  }",
    "  template <class G> void transition(tavrin::Particles x, int t, G &rng) const {",
    "    if (t == at && fault == 1) throw 42;",
    "    if (t == at && fault == 2) throw std::runtime_error(\"boom\");",
    "    for (int k = 0; k < x.size(); ++k) x(k) += rng.normal(0, 1);",
    "  }",
    "  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t, double *g) const {",
    "    for (int k = 0; k < x.size(); ++k) g[k] = t == at && fault == 3 ? R_NaN : R::dnorm(y, x(k), 1, 1);",
    "  }",
    " private:",
    "  long fault, at;",
    "};",
    "TAVRIN_MODEL(M)"), path)
  fails <- cpp_model(path)
  cases <- list(list(fault = 1, where = "transition() failed at t = 3 in iteration 1",
                     why = "an exception that is not a std::exception"),
                list(fault = 2, where = "transition() failed at t = 3 in iteration 1", why = "boom"),
                list(fault = 3, where = "log_density returned NaN at t = 3", why = "iteration 1"))
  for (case in cases)
    for (threads in list(NULL, 2)) {
      # Chain 1 never reaches its fault's time; chain 2 does.
      start <- rbind(c(fault = case$fault, at = 9), c(fault = case$fault, at = 3))
      set.seed(1)
      err <- expect_error(mif(c(0.3, -0.2, 0.5, 0.1), fails, start, c(fault = 1e-6, at = 1e-6), n = 300,
                              iterations = 2, threads = threads, progress = FALSE),
                          class = "tavrin_run_error")
      message <- conditionMessage(err)
      label <- sprintf("fault %d, threads %s: %s", case$fault, format(threads), message)
      expect_match(message, "^mif\\(\\): ", label = label)
      for (part in c(case$where, case$why, "chain 2")) expect_match(message, part, fixed = TRUE, label = label)
    }
})

options(old_cache)
