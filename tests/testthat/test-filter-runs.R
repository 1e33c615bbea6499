# Many runs on any future backend, and the methods of what particle_filter()
# gives.

model <- list(
  y = c(0.3, -0.2, 1.1, 0.8, 2.0, 1.4, 0.9, 1.7),
  init = function(n) rnorm(n),
  transition = function(x, t) 0.9 * x + rnorm(length(x), 0, 0.5),
  log_density = function(y_t, x, t) dnorm(y_t, x, 0.4, log = TRUE))
runs_of <- function(runs, n = 100, ...)
  particle_filter(model$y, model$init, model$transition, model$log_density, n = n, runs = runs, ...)

test_that("runs are the same under a sequential and a multisession plan, and the user's plan is kept", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  skip_if_not_installed("future")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  future::plan(future::sequential)
  set.seed(42)
  a <- runs_of(6)
  after_a <- runif(1)
  future::plan(future::multisession, workers = 2)
  set.seed(42)
  b <- runs_of(6)
  after_b <- runif(1)
  future::plan(old)
  expect_identical(b, a)
  expect_identical(after_b, after_a)
  expect_s3_class(a, "tavrin_filters")
  expect_length(a, 6)
  expect_true(all(vapply(a, inherits, logical(1), "tavrin_filter")))
  expect_gt(length(unique(vapply(a, `[[`, numeric(1), "loglik"))), 5)  # independent runs
  expect_identical(class(future::plan()), class(old))

  # Functions made at the top level of a session, which look up its data and
  # parameters there: the workers get those values with the runs.
  on.exit(rm(list = c("pf_y", "pf_sd"), envir = globalenv()), add = TRUE)
  assign("pf_y", model$y, envir = globalenv())
  assign("pf_sd", 0.4, envir = globalenv())
  top <- lapply(list(init = function(n) rnorm(n, pf_y[1]), transition = model$transition,
                     log_density = function(y_t, x, t) dnorm(y_t, x, pf_sd, log = TRUE)),
                `environment<-`, globalenv())
  top_runs <- function() { set.seed(5); particle_filter(pf_y, top$init, top$transition, top$log_density, n = 50, runs = 3) }
  future::plan(future::sequential)
  a <- top_runs()
  future::plan(future::multisession, workers = 2)
  expect_identical(top_runs(), a)

  # A closure with a value of its own beside a top-level function that
  # looks up a global of the same name; and top-level functions that call
  # other top-level functions, which use top-level values.
  on.exit(rm(list = c("k", "k_mean", "k_shift"), envir = globalenv()), add = TRUE)
  assign("k", 0, envir = globalenv())
  assign("k_shift", function(x) x + k, envir = globalenv())
  assign("k_mean", function(x) k_shift(x) - k, envir = globalenv())
  init <- local({ k <- 100; function(n) rnorm(n, k - 100) })
  ld <- function(y_t, x, t) dnorm(y_t, k_mean(x) + k, log = TRUE)
  environment(ld) <- globalenv()
  closures <- function() { set.seed(9); particle_filter(c(0.1, 0.2, 0.3), init, function(x, t) x, ld, n = 50, runs = 2) }
  future::plan(future::sequential)
  a <- closures()
  expect_gt(min(vapply(a, `[[`, numeric(1), "loglik")), -10)
  future::plan(future::multisession, workers = 2)
  expect_identical(closures(), a)
  future::plan(old)
})

test_that("runs lost with a worker are run again from their streams, with a warning that names them", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  # init kills the worker that runs it first: the other worker and the
  # session never see the flag file missing.
  flag <- tempfile()
  on.exit(unlink(flag), add = TRUE)
  session <- Sys.getpid()
  init <- function(n) {
    if (Sys.getpid() != session && !file.exists(flag)) {
      file.create(flag)
      tools::pskill(Sys.getpid(), tools::SIGKILL)
    }
    rnorm(n)
  }
  runs <- function() { set.seed(8); particle_filter(model$y, init, model$transition, model$log_density, n = 30, runs = 4) }
  future::plan(future::sequential)
  file.create(flag)
  a <- runs()
  after_a <- runif(1)
  unlink(flag)
  future::plan(future::multisession, workers = 2)
  w <- expect_warning(b <- runs(), "particle_filter\\(\\): the worker of runs [0-9, ]+ was lost; they were run again",
                      class = "tavrin_worker_lost")
  expect_true(length(w$lost) >= 1 && all(w$lost %in% 1:4))
  expect_identical(runif(1), after_a)
  expect_identical(b, a)
  # The plan still holds the dead worker: the next call loses its runs too
  # and gives the same filters.
  expect_identical(suppressWarnings(runs()), a)
})

test_that("runs and chains on workers see the packages attached in the session", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts R workers")
  skip_if("package:tools" %in% search(), "tools is attached already")
  old <- future::plan()
  on.exit(future::plan(old), add = TRUE)
  library(tools)
  on.exit(detach("package:tools"), add = TRUE)
  # file_ext() is found only on the search path, where library() put it.
  move <- function(x, t) if (file_ext("a.b") == "b") model$transition(x, t)
  future::plan(future::multisession, workers = 2)
  set.seed(3)
  runs <- particle_filter(model$y, model$init, move, model$log_density, n = 20, runs = 2)
  expect_length(runs, 2)
  set.seed(3)
  fit <- pmmh(model$y, function(theta) list(init = model$init, transition = move, log_density = model$log_density),
              function(theta) dnorm(theta[["a"]], log = TRUE), start = c(a = 0), n = 20, iterations = 3, chains = 2,
              progress = FALSE)
  expect_length(fit$chains, 2)
})

test_that("runs that collapse are named and summarised apart", {
  ld <- function(y_t, x, t) if (t == 3 && x[1] > 0) rep(-Inf, length(x)) else dnorm(y_t, x, log = TRUE)
  set.seed(4)
  said <- character(0)
  r <- withCallingHandlers(
    particle_filter(1:4, function(n) rnorm(n), function(x, t) x + rnorm(length(x)), ld, n = 10, runs = 6),
    warning = function(w) { said <<- c(said, conditionMessage(w)); invokeRestart("muffleWarning") })
  ll <- vapply(r, `[[`, numeric(1), "loglik")
  expect_identical(sub(".*collapsed at t = 3 in run ([0-9]+):.*", "\\1", said), as.character(which(ll == -Inf)))
  expect_true(any(ll == -Inf) && any(ll > -Inf))
  s <- summary(r)
  expect_identical(s$collapsed, sum(ll == -Inf))
  expect_equal(s$mean, mean(ll[ll > -Inf]))
  out <- capture.output(print(r))
  expect_length(grep("runs of a particle filter", out), 1)
  expect_match(out, sprintf("%d of the 6 runs collapsed", s$collapsed), all = FALSE)
  expect_false(any(grepl("NaN", out)))
  all_gone <- suppressWarnings(particle_filter(1:4, function(n) rnorm(n), function(x, t) x,
                                               function(y_t, x, t) rep(-Inf, length(x)), n = 5, runs = 3))
  expect_identical(as.numeric(logLik(all_gone)), -Inf)
  expect_identical(attr(logLik(all_gone), "nobs"), 4L)
  expect_output(print(all_gone), "3 of the 3 runs collapsed")
})

test_that("runs are reproducible, independent, and logLik() is the log of the mean likelihood", {
  set.seed(3)
  a <- runs_of(5)
  set.seed(3)
  b <- runs_of(5)
  expect_identical(a, b)
  ll <- vapply(a, `[[`, numeric(1), "loglik")
  expect_gt(sd(ll), 0)
  expect_equal(as.numeric(logLik(a)), log(mean(exp(ll))))
  expect_s3_class(logLik(a), "logLik")
  s <- summary(a)
  expect_equal(c(s$mean, s$sd, s$runs), c(mean(ll), sd(ll), 5))
  d <- as.data.frame(a)
  expect_identical(d$loglik, ll)
  expect_identical(d$resamplings, vapply(a, function(f) sum(f$resampled), integer(1)))
  expect_output(print(a), "5 runs of a particle filter \\(bootstrap\\): 8 times, 100 particles")
  # A log-likelihood far below exp()'s range does not lose the mean.
  shifted <- lapply(a, function(f) { f$loglik <- f$loglik - 2000; f })
  expect_equal(as.numeric(logLik(structure(shifted, class = "tavrin_filters"))), log(mean(exp(ll))) - 2000)
})

test_that("one filter prints on one screen, and its logLik, data frame and plot hold what it gave", {
  set.seed(1)
  pf <- runs_of(1)
  out <- capture.output(print(pf))
  expect_lte(length(out), 10)
  expect_match(out[1], "Particle filter (bootstrap): 8 times, 100 particles, systematic resampling when ESS < 0.5 n",
               fixed = TRUE)
  expect_match(out[2], sprintf("log-likelihood: %.3f", pf$loglik), fixed = TRUE)
  ll <- logLik(pf)
  expect_s3_class(ll, "logLik")
  expect_identical(attr(ll, "nobs"), 8L)
  expect_identical(as.numeric(ll), pf$loglik)
  d <- as.data.frame(pf)
  expect_identical(names(d), c("time", "loglik_step", "ess", "resampled", "mean", "sd"))
  expect_identical(d$ess, pf$ess)
  expect_identical(d$mean, pf$mean)
  two <- particle_filter(matrix(model$y, ncol = 2), function(n) cbind(a = rnorm(n), b = rnorm(n)),
                         function(x, t) x + rnorm(length(x)),
                         function(y_t, x, t) dnorm(y_t[1], x[, 1], log = TRUE) + dnorm(y_t[2], x[, 2], log = TRUE), n = 50)
  expect_identical(names(as.data.frame(two)), c("time", "loglik_step", "ess", "resampled", "mean.a", "mean.b", "sd.a", "sd.b"))
  expect_identical(as.data.frame(particle_filter(Nile, function(n) rnorm(n, 1100, 100), function(x, t) x + rnorm(n = length(x), sd = 40),
                                                 function(y_t, x, t) dnorm(y_t, x, 120, log = TRUE), n = 50))$time, 1871:1970 + 0)
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  expect_identical(plot(pf), pf)
  plot(two)
  grDevices::dev.off()
  expect_gt(file.size(png_file), 1000)
  unlink(png_file)
})

test_that("a progress bar shows over the times or the runs and changes nothing else", {
  for (runs in c(1, 3)) {
    set.seed(5)
    quiet <- capture.output(without <- runs_of(runs, progress = FALSE), type = "message")
    set.seed(5)
    bar <- capture.output(with <- runs_of(runs, progress = TRUE), type = "message")
    expect_identical(with, without)
    expect_length(quiet, 0)
    expect_match(paste(bar, collapse = ""), "100%", fixed = TRUE, label = paste(runs, "runs"))
  }
})
