# The C++ model's filter under an interrupt: a forked R process runs a
# filter that would take minutes, is sent SIGINT, and must stop at once
# with R's interrupt, then run another filter as the session would.

skip_without_compiler()
old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))  # test-cpp-model.R's

nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
nile_theta <- c(log_q = log(1469), log_r = log(15099))

# In a fork: a filter of 5e5 times at n = 1e4 (some 1.5 minutes on R's
# generator, a minute on one stream), stopped by SIGINT a second after it
# starts; then, under seed 1, a small filter.  What the fork saw, with the
# seconds from the signal to the interrupt's handler (NA if the fork did
# not end within limit or failed; then stopped is its error).
interrupted_fork <- function(threads, limit = 20) {
  ready <- tempfile()
  job <- parallel::mcparallel({
    y <- rep(as.numeric(datasets::Nile), 5000)
    file.create(ready)
    stopped <- tryCatch({
      particle_filter(y, nile_cpp(nile_theta), n = 1e4, threads = threads, progress = FALSE)
      "ran to its end"
    }, interrupt = function(e) "interrupted")
    stopped_at <- Sys.time()
    set.seed(1)
    list(stopped = stopped, stopped_at = stopped_at,
         after = particle_filter(datasets::Nile, nile_cpp(nile_theta), n = 500, threads = threads,
                                 progress = FALSE)$loglik)
  })
  collected <- FALSE
  on.exit(if (!collected) {  # a fork still running: killed, and reaped
    tools::pskill(job$pid, tools::SIGKILL)
    parallel::mccollect(job, wait = TRUE)
  })
  started <- Sys.time()
  while (!file.exists(ready) && Sys.time() - started < limit) Sys.sleep(0.05)
  Sys.sleep(1)
  sent <- Sys.time()
  tools::pskill(job$pid, tools::SIGINT)
  got <- parallel::mccollect(job, wait = FALSE, timeout = limit)
  if (is.null(got)) return(list(took = NA_real_))
  collected <- TRUE
  seen <- got[[1L]]
  if (!is.list(seen)) return(list(stopped = as.character(seen), took = NA_real_))  # the fork's error
  c(seen, took = as.numeric(seen$stopped_at - sent, units = "secs"))
}

# 5000 particles are 20 blocks, the last one short: on 2 or 3 threads the
# pool hands out runs of 2 or 3 neighbouring blocks with a short last run,
# and every block must still be moved once on its own stream.
test_that("runs of several blocks give the filter and the mif() chains of one thread", {
  y <- as.numeric(datasets::Nile)[1:30]
  filter <- function(k) {
    set.seed(4)
    pf <- particle_filter(y, nile_cpp(nile_theta), n = 5000, threshold = 0.5, threads = k, progress = FALSE)
    pf[c("loglik", "loglik_se", "eves", "particles", "log_weights", "mean", "sd", "ess", "resampled")]
  }
  one <- filter(1L)
  # The last time does not resample: the eves and weights given are those of the se.
  expect_false(one$resampled[[30]])
  expect_equal(one$loglik_se, tavrin:::loglik_se(exp(one$log_weights), one$eves, sum(one$resampled), 5000, FALSE))
  expect_gt(one$loglik_se, 0)
  for (k in c(2L, 3L, 5L)) expect_identical(filter(k), one, info = k)
  fit <- function(k) {
    set.seed(4)
    mif(y, nile_cpp, rbind(nile_theta, nile_theta + 0.5), c(log_q = 0.1, log_r = 0.05), n = 5000,
        iterations = 1, threads = k, progress = FALSE)$chains
  }
  expect_identical(fit(2L), fit(1L))
})

test_that("an interrupt stops the C++ filter within a moment, on R's generator and on threads, and R goes on", {
  skip_on_os("windows")  # no fork
  for (threads in list(NULL, 2L)) {
    info <- paste("threads =", deparse(threads))
    got <- interrupted_fork(threads)
    expect_false(is.na(got$took), info = info)
    expect_lt(got$took, 1, label = paste("seconds to stop with", info))
    expect_identical(got$stopped, "interrupted", info = info)
    # The fork's filter after the interrupt is the one this session draws.
    set.seed(1)
    expect_identical(got$after, particle_filter(datasets::Nile, nile_cpp(nile_theta), n = 500, threads = threads,
                                                progress = FALSE)$loglik, info = info)
  }
})

options(old_cache)
