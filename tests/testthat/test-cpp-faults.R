# The faults of a C++ model (cpp_model()): exceptions, numbers that are not
# finite and a collapse, reported alike on R's generator, on threads, in the
# loop in R and in mif(); a dim below 1; memory that runs out, in a child R
# process whose address space is capped, so that this session is safe.
# Each model here is compiled, so none under TAVRIN_TEST_LIGHT.

skip_if_not_installed("Rcpp")
skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "compiles models")
skip_without_compiler()
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))
dir <- file.path(tempdir(), "tavrin-cpp-faults")
dir.create(dir, showWarnings = FALSE)

# A model file of the class M, whose lines are `body`.
model_file <- function(name, body) {
  path <- file.path(dir, name)
  writeLines(c("#include <tavrin_model.h>", "#include <limits>", "#include <new>", body, "TAVRIN_MODEL(M)"), path)
  path
}

# A random walk of one component that fails at t = `at` as `fault` says:
# 1 throws 42, 2 a std::runtime_error, 3 a std::bad_alloc (in init at
# t = 1, else in transition); 4 and 5 give a state of +Inf and -Inf; 6 and
# 7 a log-density of +Inf and -Inf (every particle: the filter collapses).
faulty <- cpp_model(model_file("faulty.cpp", c(
  "class M {",
  " public:",
  "  explicit M(const tavrin::Parameters &p) : fault(std::lround(p[\"fault\"])), at(std::lround(p[\"at\"])) {}",
  "  template <class G> void init(tavrin::Particles x, G &rng) const {",
  "    if (at == 1) fail();",
  "    for (int k = 0; k < x.size(); ++k) x(k) = rng.norm();",
  "    if (at == 1) spoil(x);",
  "  }",
  "  template <class G> void transition(tavrin::Particles x, int t, G &rng) const {",
  "    if (t == at) fail();",
  "    for (int k = 0; k < x.size(); ++k) x(k) += rng.normal(0, 1);",
  "    if (t == at) spoil(x);",
  "  }",
  "  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t, double *g) const {",
  "    for (int k = 0; k < x.size(); ++k)",
  "      g[k] = t == at && fault == 6 ? inf : t == at && fault == 7 ? -inf : R::dnorm(y, x(k), 1, 1);",
  "  }",
  " private:",
  "  void fail() const {",
  "    if (fault == 1) throw 42;",
  "    if (fault == 2) throw std::runtime_error(\"boom\");",
  "    if (fault == 3) throw std::bad_alloc();",
  "  }",
  "  void spoil(tavrin::Particles x) const {",
  "    if (fault == 4 || fault == 5)",
  "      for (int k = 0; k < x.size(); ++k) x(k) = fault == 4 ? inf : -inf;",
  "  }",
  "  static constexpr double inf = std::numeric_limits<double>::infinity();",
  "  long fault, at;",
  "};")))

y <- c(0.3, -0.2, 0.5, 0.1, 0.4)
# The error of each path of the filter: R's generator, threads, the loop in
# R (with `record`) and mif(), whose filter moves each particle by its own
# parameters; a condition "no error" for a path that stops at none.
path_errors <- function(fault, at) {
  theta <- c(fault = fault, at = at)
  filter <- function(...) {
    set.seed(1)
    tryCatch({
      particle_filter(y, faulty(theta), n = 300, progress = FALSE, ...)
      simpleCondition("no error")
    }, error = identity)
  }
  set.seed(1)
  in_mif <- tryCatch({
    mif(y, faulty, rbind(theta), c(fault = 1e-6, at = 1e-6), n = 20, iterations = 1)
    simpleCondition("no error")
  }, error = identity)
  list(generator = filter(), threads = filter(threads = 2), loop_in_r = filter(record = function(x, w, t) 1),
       mif = in_mif)
}

test_that("an exception of any type, or a number that is not finite, stops every path alike, at its part and time", {
  # Each message holds `where` and, after it, `why` (mif() puts its
  # iteration between them).
  not_std <- "an exception that is not a std::exception"
  cases <- list(
    list(fault = 1, at = 3, where = "transition() failed at t = 3", why = not_std),
    list(fault = 1, at = 1, where = "init() failed at t = 1", why = not_std),
    list(fault = 2, at = 1, where = "init() failed at t = 1", why = "boom"),
    list(fault = 4, at = 3, where = "transition returned +Inf at t = 3 (particle 1)", why = "must be finite"),
    list(fault = 5, at = 1, where = "init returned -Inf at t = 1 (particle 1)", why = "must be finite"),
    list(fault = 6, at = 2, where = "log_density returned +Inf at t = 2 (particle 1)", why = "below +Inf"))
  for (case in cases) {
    errors <- path_errors(case$fault, case$at)
    for (path in names(errors)) {
      message <- conditionMessage(errors[[path]])
      expect_s3_class(errors[[path]], "tavrin_run_error")
      at <- regexpr(case$where, message, fixed = TRUE)
      expect_true(at > 0 && grepl(case$why, substring(message, at + nchar(case$where)), fixed = TRUE),
                  label = sprintf("fault %d at t = %d, %s: %s", case$fault, case$at, path, message))
    }
    # The filter's paths give one message, word for word.
    expect_identical(unique(vapply(errors[1:3], conditionMessage, "")), conditionMessage(errors$generator),
                     info = case$where)
  }
  # A std::bad_alloc of a part is memory that ran out in it.
  for (err in path_errors(3, 2)[1:3]) {
    expect_s3_class(err, "tavrin_memory_error")
    expect_match(conditionMessage(err), "particle_filter(): memory ran out at t = 2 in transition(): std::bad_alloc",
                 fixed = TRUE)
  }
})

test_that("a filter whose every weight falls to 0 has a log-likelihood of -Inf on each path", {
  for (threads in list(NULL, 2)) {
    set.seed(1)
    expect_warning(pf <- particle_filter(y, faulty(c(fault = 7, at = 3)), n = 300, threads = threads,
                                         progress = FALSE),
                   class = "tavrin_collapse")
    expect_identical(pf$loglik, -Inf)
    expect_identical(pf$loglik_steps[3:5], c(-Inf, NA, NA))
    expect_true(all(is.finite(pf$loglik_steps[1:2])))
  }
})

test_that("a class whose dim is below 1 does not compile, with an error naming the class and its dim", {
  for (dim in c(0, -2)) {
    file <- model_file(sprintf("flat%d.cpp", abs(dim)), c(
      "class M {", " public:", sprintf("  static constexpr int dim = %d;", dim),
      "  explicit M(const tavrin::Parameters &) {}",
      "  template <class G> void init(tavrin::Particles, G &) const {}",
      "  template <class G> void transition(tavrin::Particles, int, G &) const {}",
      "  void log_density(const tavrin::Observation &, tavrin::ConstParticles x, int, double *g) const {",
      "    for (int k = 0; k < x.size(); ++k) g[k] = 0;",
      "  }", "};"))
    err <- expect_error(suppressMessages(cpp_model(file)), class = "tavrin_compile_error")
    expect_match(conditionMessage(err), "a model class's dim, the components of its state, must be 1 or more",
                 fixed = TRUE)
    expect_match(conditionMessage(err), sprintf("dim_below_1<M, %d>", dim), fixed = TRUE)
  }
})

test_that("memory that runs out in a C++ model is a memory error that frees what the filter held", {
  skip_on_os(c("windows", "mac"))  # ulimit -v caps the address space on Linux
  wide <- model_file("wide.cpp", c(
    "class M {", " public:", "  static constexpr int dim = 1000000;",
    "  explicit M(const tavrin::Parameters &) {}",
    "  template <class G> void init(tavrin::Particles x, G &rng) const {",
    "    for (int j = 0; j < dim; ++j) for (int k = 0; k < x.size(); ++k) x(k, j) = rng.norm();",
    "  }",
    "  template <class G> void transition(tavrin::Particles, int, G &) const {}",
    "  void log_density(const tavrin::Observation &, tavrin::ConstParticles x, int, double *g) const {",
    "    for (int k = 0; k < x.size(); ++k) g[k] = 0;",
    "  }", "};"))
  cpp_model(wide)  # compiled here, loaded from the cache in the child
  script <- file.path(dir, "memory.R")
  result <- file.path(dir, "memory.rds")
  writeLines(c(
    "library(tavrin)",
    sprintf("options(tavrin.cache = %s)", deparse(getOption("tavrin.cache"))),
    "nile <- cpp_model(system.file('examples', 'nile_model.cpp', package = 'tavrin'))",
    sprintf("wide <- cpp_model(%s)", deparse(wide)),
    "theta <- c(log_q = log(1469), log_r = log(15099))",
    "y <- as.numeric(datasets::Nile)",
    "caught <- function(expr) tryCatch({ expr; 'ran' }, error = function(e) list(class = class(e), message = conditionMessage(e)))",
    "filter <- function(model, n, times, history = TRUE) {",
    "  set.seed(1)",
    "  caught(suppressWarnings(particle_filter(y[seq_len(times)], model, n = n, history = history, progress = FALSE)))",
    "}",
    "out <- list(",
    # 1 particle of 1e6 components over 50 times: means and sds of 800 MB
    # in C++, which fit, made R's at the end, which does not
    "  wide_end = filter(wide(c(a = 1)), 1, 50, history = FALSE),",
    # 20 MB of history a time: 1e6 particles outgrow the cap before t = 100
    "  history = filter(nile(theta), 1e6, 100),",
    "  history_then = filter(nile(theta), 1e6, 10),",
    # 1000 particles of 1e6 components: 8 GB before the first time
    "  wide = filter(wide(c(a = 1)), 1000, 2, history = FALSE),",
    "  simulate = caught(simulate(nile(theta), times = .Machine$integer.max)),",
    "  then = filter(nile(theta), 1e6, 10))",
    sprintf("saveRDS(out, %s)", deparse(result))), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  status <- with_envvars(c(R_LIBS = paste(.libPaths(), collapse = ":")),
                         system2("bash", c("-c", shQuote(sprintf("ulimit -v 1200000; %s %s", shQuote(rscript),
                                                                 shQuote(script)))),
                                 stdout = FALSE, stderr = FALSE))
  expect_identical(status, 0L)
  out <- readRDS(result)
  expect_true("tavrin_memory_error" %in% out$history$class)
  expect_true("tavrin_run_error" %in% out$history$class)
  expect_match(out$history$message, "^particle_filter\\(\\): memory ran out at t = [0-9]+: .*; the history holds about")
  expect_match(out$history$message, "run with history = FALSE", fixed = TRUE)
  expect_true("tavrin_memory_error" %in% out$wide$class)
  expect_match(out$wide$message, paste("particle_filter(): memory ran out: std::bad_alloc; 1,000 particles of 1000000 components",
                     "take 7.5 Gb, twice over in the filter"),
               fixed = TRUE)
  expect_true("tavrin_memory_error" %in% out$wide_end$class)
  expect_match(out$wide_end$message, "particle_filter(): memory ran out at t = 50: cannot allocate vector", fixed = TRUE)
  expect_true("tavrin_memory_error" %in% out$simulate$class)
  expect_match(out$simulate$message, "simulate(): memory ran out keeping the paths of 2147483647 times", fixed = TRUE)
  # After each, a filter that fits runs: nothing was left held.
  expect_identical(out$history_then, "ran")
  expect_identical(out$then, "ran")
})

options(old_cache)
