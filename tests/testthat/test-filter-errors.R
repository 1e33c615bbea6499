# Bad arguments and bad user functions: one table of cases, each with the
# message it must stop with (naming the argument, or the function and the
# time step).

test_that("bad arguments and bad user functions stop with a message that names them", {
  y <- c(1, 2, 3, 4)
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  at <- function(step, value, otherwise) function(...) if (list(...)[[length(list(...))]] == step) value else otherwise(...)
  mat_init <- function(n) cbind(rnorm(n), rnorm(n))
  prop <- function(x, y_t, t) list(x = x + rnorm(length(x)), log_weight = numeric(length(x)))
  cases <- list(
    list(args = list(n = 0), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not 0"),
    list(args = list(n = 2.5), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not 2.5"),
    list(args = list(n = c(10, 20)), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not 2 values"),
    list(args = list(n = NA_real_), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not NA"),
    list(args = list(n = 3.0000000000000004), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not 3.0000000000000004"),
    list(args = list(n = 3e9), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not 3e\\+09"),
    list(args = list(method = "res"), msg = "^particle_filter\\(\\): 'method' \"res\" is ambiguous"),
    list(args = list(runs = 0), msg = "^particle_filter\\(\\): 'runs' must be a single whole number from 1 to 2147483647, not 0"),
    list(args = list(method = "sys-tematic"), msg = "^particle_filter\\(\\): 'method' must be one of \"stratified\", .*; not \"sys-tematic\""),
    list(args = list(method = 3), msg = "^particle_filter\\(\\): 'method' must be one of"),
    list(args = list(threshold = 1.5), msg = "^particle_filter\\(\\): 'threshold' must be a single number from 0 to 1, not 1.5"),
    list(args = list(threshold = NA_real_), msg = "^particle_filter\\(\\): 'threshold' must be a single number from 0 to 1, not NA"),
    list(args = list(threshold = "half"), msg = "^particle_filter\\(\\): 'threshold' must be a single number from 0 to 1, not a character vector"),
    list(args = list(progress = NA), msg = "^particle_filter\\(\\): 'progress' must be TRUE or FALSE"),
    list(args = list(y = numeric(0)), msg = "^particle_filter\\(\\): 'y' holds no observations"),
    list(args = list(y = NULL), msg = "^particle_filter\\(\\): 'y' must be a vector, a matrix or a list of observations, not NULL"),
    list(args = list(y = data.frame(a = 1:3, b = letters[1:3])), msg = "^particle_filter\\(\\): 'y' is a data frame with columns that are not numeric"),
    list(args = list(init = 5), msg = "^particle_filter\\(\\): 'init' must be a function, not 1 value"),
    list(args = list(transition = "tr"), msg = "^particle_filter\\(\\): 'transition' must be a function, not a character vector"),
    list(args = list(log_density = NULL), msg = "^particle_filter\\(\\): 'log_density' must be a function, not NULL"),
    list(args = list(proposal = list()), msg = "^particle_filter\\(\\): 'proposal' must be a function, not a list of 0"),
    # init: wrong length, not numbers, NA, a matrix of no columns
    list(args = list(init = function(n) rnorm(n - 1)), msg = "init returned 9 values at t = 1; expected 10 values or a matrix of 10 rows"),
    list(args = list(init = function(n) as.character(1:n)), msg = "init returned a character vector at t = 1; expected 10 values or a matrix of 10 rows"),
    list(args = list(init = function(n) c(1:(n - 1), NA)), msg = "init returned NA at t = 1 \\(particle 10\\); particles must be numbers"),
    list(args = list(init = function(n) matrix(0, n, 0)), msg = "init returned a 10 x 0 matrix at t = 1; expected 10 values or a matrix of 10 rows"),
    # transition: wrong length or shape, NaN
    list(args = list(transition = at(3, 1:9, tr)), msg = "transition returned 9 values at t = 3; expected 10 values"),
    list(args = list(transition = function(x, t) matrix(x)), msg = "transition returned a 10 x 1 matrix at t = 2; expected 10 values"),
    list(args = list(init = mat_init, transition = function(x, t) x[, 1], log_density = function(y_t, x, t) -x[, 1]^2),
         msg = "transition returned 10 values at t = 2; expected a 10 x 2 matrix"),
    list(args = list(init = mat_init, transition = function(x, t) cbind(x, 0), log_density = function(y_t, x, t) -x[, 1]^2),
         msg = "transition returned a 10 x 3 matrix at t = 2; expected a 10 x 2 matrix"),
    list(args = list(transition = at(4, c(rep(0, 6), NaN, 0, 0, 0), tr)), msg = "transition returned NaN at t = 4 \\(particle 7\\)"),
    list(args = list(init = mat_init, log_density = function(y_t, x, t) -x[, 1]^2,
                     transition = function(x, t) { x[3, 2] <- NA; x }), msg = "transition returned NA at t = 2 \\(particle 3\\)"),
    list(args = list(transition = function(x, t) NULL), msg = "transition returned NULL at t = 2; expected 10 values"),
    # infinite particles, in a vector and in a matrix
    list(args = list(transition = at(3, c(rep(0, 4), Inf, rep(0, 5)), tr)), msg = "transition returned \\+Inf at t = 3 \\(particle 5\\); particles must be finite"),
    list(args = list(init = function(n) cbind(rnorm(n), c(-Inf, rnorm(n - 1))), log_density = function(y_t, x, t) -x[, 1]^2),
         msg = "init returned -Inf at t = 1 \\(particle 1\\); particles must be finite"),
    list(args = list(init = function(n) matrix(letters[1:n], n)), msg = "init returned a character matrix at t = 1"),
    list(args = list(init = function(n) array(0, c(n, 2, 2))), msg = "init returned a double array at t = 1"),
    # log_density: wrong length, not numbers, NA, NaN, +Inf
    list(args = list(log_density = at(3, numeric(9), ld)), msg = "log_density returned 9 values at t = 3; expected 10, one per particle"),
    list(args = list(log_density = at(3, 0, ld)),
         msg = "log_density returned 1 value at t = 3; expected 10, one per particle \\(for an NA observation, a log-density of 0 for each: rep\\(0, length\\(x\\)\\)"),
    list(args = list(log_density = function(y_t, x, t) x > 0), msg = "log_density returned a logical vector at t = 1; expected 10"),
    list(args = list(log_density = function(y_t, x, t) as.list(x)), msg = "log_density returned a list of 10 at t = 1; expected 10"),
    list(args = list(log_density = at(2, c(0, NA, rep(0, 8)), ld)), msg = "log_density returned NA at t = 2 \\(particle 2\\); expected numbers below \\+Inf"),
    list(args = list(log_density = at(4, c(rep(0, 9), NaN), ld)), msg = "log_density returned NaN at t = 4 \\(particle 10\\)"),
    list(args = list(log_density = at(1, c(-Inf, Inf, rep(0, 8)), ld)), msg = "log_density returned \\+Inf at t = 1 \\(particle 2\\)"),
    # proposal: not the list, a bad x, a bad log_weight
    list(args = list(proposal = function(x, y_t, t) x), msg = "proposal returned 10 values at t = 2; expected list\\(x = <particles>, log_weight = <10 numbers>\\)"),
    list(args = list(proposal = function(x, y_t, t) list(x = x)), msg = "proposal returned a list of 1 at t = 2; expected list"),
    list(args = list(proposal = function(x, y_t, t) list(x = x, log_weights = numeric(10))), msg = "proposal returned a list of 2 at t = 2"),
    list(args = list(proposal = function(x, y_t, t) list(x = x[-1], log_weight = numeric(10))), msg = "proposal returned x = 9 values at t = 2; expected 10 values"),
    list(args = list(proposal = function(x, y_t, t) list(x = x, log_weight = numeric(11))), msg = "proposal returned log_weight = 11 values at t = 2; expected 10"),
    list(args = list(proposal = at(3, list(x = numeric(10), log_weight = c(NaN, numeric(9))), prop)), msg = "proposal returned log_weight = NaN at t = 3 \\(particle 1\\)"),
    # history and record: not a flag, not a function, not numbers, a length that changes
    list(args = list(history = NA), msg = "^particle_filter\\(\\): 'history' must be TRUE or FALSE"),
    list(args = list(history = "yes"), msg = "^particle_filter\\(\\): 'history' must be TRUE or FALSE"),
    list(args = list(record = 5), msg = "^particle_filter\\(\\): 'record' must be a function, not 1 value"),
    list(args = list(record = function(x, w, t) "high"), msg = "record returned a character vector at t = 1; expected numbers"),
    list(args = list(record = function(x, w, t) numeric(0)), msg = "record returned 0 values at t = 1; expected numbers"),
    list(args = list(record = function(x, w, t) if (t < 3) c(1, 2) else 1:3),
         msg = "record returned 3 values at t = 3; expected 2, as at its first call"),
    list(args = list(record = function(x, w, t) matrix(1, 2, 2)),
         msg = "record returned a 2 x 2 matrix at t = 1; expected numbers, a vector \\(named, for several\\), not an array"),
    list(args = list(n = mean), msg = "^particle_filter\\(\\): 'n' must be a single whole number from 1 to 2147483647, not a function$"),
    list(args = list(n = matrix(1, 2, 2)), msg = "'n' must be a single whole number from 1 to 2147483647, not a 2 x 2 matrix$"),
    list(args = list(n = as.Date("2020-01-01")), msg = "'n' must be a single whole number from 1 to 2147483647, not a Date vector"))
  for (case in cases) {
    args <- utils::modifyList(list(y = y, init = init, transition = tr, log_density = ld, n = 10, progress = FALSE),
                              case$args, keep.null = TRUE)
    expect_error(do.call(particle_filter, args), case$msg, label = case$msg)
  }
})

test_that("a proposal needs no transition", {
  prop <- function(x, y_t, t) list(x = x + rnorm(length(x)), log_weight = numeric(length(x)))
  set.seed(1)
  pf <- particle_filter(1:5, function(n) rnorm(n), log_density = function(y_t, x, t) dnorm(y_t, x, log = TRUE),
                        proposal = prop, n = 20)
  expect_true(pf$guided)
})

test_that("an error in the user's functions names the function, the time and the run, keeping the original", {
  boom <- function(at) function(...) { t <- list(...)[[length(list(...))]]; if (t == at) stop("boom") else list(...)[[1]] }
  init <- function(n) rnorm(n)
  tr <- function(x, t) x
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  prop <- function(x, y_t, t) if (t == 3) stop("boom") else list(x = x, log_weight = numeric(length(x)))
  cases <- list(
    list(args = list(init = function(n) stop("boom")), msg = "init() failed at t = 1: boom"),
    list(args = list(transition = boom(4)), msg = "transition() failed at t = 4: boom"),
    list(args = list(log_density = function(y_t, x, t) if (t == 2) stop("boom") else ld(y_t, x, t)),
         msg = "log_density() failed at t = 2: boom"),
    list(args = list(proposal = prop), msg = "proposal() failed at t = 3: boom"),
    list(args = list(log_density = function(y_t, x, t) if (t == 2) log("a") else ld(y_t, x, t)),
         msg = "log_density() failed at t = 2: non-numeric argument to mathematical function"),
    list(args = list(record = function(x, w, t) if (t == 4) stop("boom") else 1), msg = "record() failed at t = 4: boom"))
  for (case in cases) for (runs in c(1, 2)) {
    args <- utils::modifyList(list(y = 1:5, init = init, transition = tr, log_density = ld, n = 10, runs = runs),
                              case$args)
    msg <- if (runs == 1) case$msg else sub(":", " (run 1):", case$msg)
    e <- expect_error(do.call(particle_filter, args), msg, fixed = TRUE, label = msg)
    expect_s3_class(e$parent, "error")
    expect_false(inherits(e$parent, "tavrin_error"))
  }
  # The filter's own checks name the run as well.
  expect_error(particle_filter(1:3, init, function(x, t) x[-1], ld, n = 10, runs = 2),
               "transition returned 9 values at t = 2; expected 10 values (run 1)", fixed = TRUE)
})

test_that("log-densities and log-weights of any numeric type or class weigh as their doubles", {
  # Integers here once went to the library's routines as integers, which they
  # overwrote with doubles: garbage at 10 particles, a corrupted heap at 1000.
  y <- c(1, 2, 3, 2, 4)
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  ld <- function(y_t, x, t) round(dnorm(y_t, x, log = TRUE))  # whole numbers, as doubles
  lq <- function(x) round(-x^2 / 10)
  forms <- list(integer = as.integer, classed = function(v) structure(v, class = "measured"),
                named = function(v) stats::setNames(v, seq_along(v)), column = function(v) matrix(v))
  filter <- function(n, f, guided) {
    set.seed(1)
    pf <- quietly(if (guided) particle_filter(y, init, NULL, function(...) f(ld(...)), n = n, history = TRUE,
                                              proposal = function(x, y_t, t) list(x = tr(x, t), log_weight = f(lq(x))))
                  else particle_filter(y, init, tr, function(...) f(ld(...)), n = n, history = TRUE))
    pf$model <- pf$record <- NULL
    pf
  }
  for (n in c(10, 1000)) for (guided in c(FALSE, TRUE)) {
    want <- filter(n, identity, guided)
    for (form in names(forms))
      expect_identical(filter(n, forms[[form]], guided), want, label = sprintf("%s at n = %d, guided %s", form, n, guided))
  }
})

test_that("memory that runs out says what the history or the paths hold and how to keep less", {
  y <- c(1, 2, 3, 2, 4)
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  greedy <- function(y_t, x, t) if (t == 3) numeric(1e13) else dnorm(y_t, x, log = TRUE)
  # Not the fault of the function that asked for the memory.
  expect_error(particle_filter(y, init, tr, greedy, n = 1000, history = TRUE),
               paste0("^particle_filter\\(\\): memory ran out at t = 3 in log_density\\(\\): cannot allocate .*; ",
                      "the history holds about 39.1 Kb after 2 times; to keep less, run with history = FALSE"))
  e <- expect_error(particle_filter(y, init, tr, greedy, n = 1000, runs = 2), "memory ran out at t = 3 in log_density\\(\\) \\(run 1\\)")
  expect_false(grepl("history", conditionMessage(e)))

  # Memory that runs out while the history is bound, and for paths, in an R
  # of its own whose address space is capped a little above what it holds.
  skip_if(light, "caps the memory of an R process")
  skip_if(!nzchar(Sys.which("prlimit")) || !file.exists("/proc/self/status"), "no prlimit")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(tavrin)",
    "cap <- function(mb) {",
    "  vm <- as.numeric(gsub('[^0-9]', '', grep('^VmSize', readLines('/proc/self/status'), value = TRUE))) * 1024",
    "  system2('prlimit', c('--pid', Sys.getpid(), sprintf('--as=%.0f', vm + mb * 2^20)))",
    "}",
    "y <- as.numeric(Nile)",
    "set.seed(1)",
    "small <- particle_filter(y, function(n) rnorm(n, 1000, 100), function(x, t) x + rnorm(length(x), 0, 38),",
    "  function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE), n = 100, history = TRUE)",
    "cap(500)",
    "tryCatch(paths(small, k = 1e9), error = function(e) cat(conditionMessage(e), '\\n'))",
    "pf <- withCallingHandlers(particle_filter(y, function(n) rnorm(n, 1000, 100), function(x, t) x + rnorm(length(x), 0, 38),",
    "  function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE), n = 2e5, history = TRUE),",
    "  warning = function(w) { cat(class(w)[1], conditionMessage(w), '\\n'); invokeRestart('muffleWarning') })",
    "cat('history kept:', !is.null(pf$history), '; loglik:', is.finite(pf$loglik), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_match(out, "^paths\\(\\): memory ran out: cannot allocate .*; 1000000000 paths of 100 times take about 1.1 Tb",
               all = FALSE)
  expect_match(out, paste0("^tavrin_history_dropped particle_filter\\(\\): memory ran out binding the history of 100 times \\(cannot allocate .*\\): ",
                           "binding it takes about 610.4 Mb; to keep less, .*; the filter is given without its history"),
               all = FALSE)
  expect_match(out, "history kept: FALSE ; loglik: TRUE", all = FALSE, fixed = TRUE)
})
