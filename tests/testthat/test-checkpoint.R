# One checkpoint file, two runs: the lock that keeps the second from
# writing over the first.

# The run both processes make, as code, so that both have the same
# functions and so the same fingerprint.  In the process that sets
# TAVRIN_HOLD, log_prior waits, once the file holds a first checkpoint, for
# the file `go`: the first run holds the lock meanwhile.
lock_run_code <- function(file, go) sprintf('
  log_prior <- function(theta) {
    if (nzchar(Sys.getenv("TAVRIN_HOLD")) && file.exists("%1$s") && !file.exists("%2$s")) {
      deadline <- Sys.time() + 60
      while (!file.exists("%2$s") && Sys.time() < deadline) Sys.sleep(0.05)
    }
    dnorm(theta[["mu"]], 0, 1, log = TRUE)
  }
  model <- function(theta) list(init = function(n) rnorm(n, theta[["mu"]]), transition = function(x, t) x + rnorm(length(x), 0, 0.3),
                                log_density = function(y_t, x, t) dnorm(y_t, x, 0.5, log = TRUE))
  set.seed(3)
  fit <- pmmh(c(0.2, 0.4, 0.1), model, log_prior, start = c(mu = 0), n = 10, iterations = 40, rw_sd = 0.3,
              progress = FALSE, checkpoint = "%1$s", checkpoint_every = 10)
', file, go)

test_that("a second run on a checkpoint file that another process writes stops naming it, and the file stays the first run's", {
  skip_if(nzchar(Sys.getenv("TAVRIN_TEST_LIGHT")), "starts an R process")
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  go <- file.path(dir, "go")
  done <- file.path(dir, "done")
  script <- file.path(dir, "first.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")), "library(tavrin)", "Sys.setenv(TAVRIN_HOLD = 1)",
               lock_run_code(file, go), sprintf('writeLines(as.character(Sys.getpid()), "%s")', done)), script)
  system2(file.path(R.home("bin"), "Rscript"), script, wait = FALSE, stdout = FALSE, stderr = FALSE)
  on.exit(file.create(go), add = TRUE, after = FALSE)
  deadline <- Sys.time() + 60
  lock <- file.path(dir, ".run.rds.lock")
  while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.05)
  first <- readRDS(file)
  e <- tryCatch(eval(parse(text = lock_run_code(file, go))), error = function(e) e)
  # The second run neither wrote the file nor took the lock.
  expect_identical(readRDS(file), first)
  expect_s3_class(e, "tavrin_checkpoint_error")
  file.create(go)
  while (!file.exists(done) && Sys.time() < deadline) Sys.sleep(0.05)
  pid <- readLines(done)
  expect_match(conditionMessage(e), sprintf("^pmmh\\(\\): another run \\(process %s on %s\\) is writing the checkpoint file '%s'",
                                            pid, Sys.info()[["nodename"]], file))
  expect_identical(e$fit$iterations, first$iterations)
  expect_identical(readRDS(file)$iterations, 40L)
  expect_false(dir.exists(lock))
  # The whole run again in this session, from the file the first left:
  # there is nothing more to run, and it is the same fit.
  expect_identical(eval(parse(text = lock_run_code(file, go)))$chains, readRDS(file)$chains)
})

test_that("the lock of a process that no longer runs is taken over, and given up at the end", {
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  file <- file.path(dir, "run.rds")
  lock <- file.path(dir, ".run.rds.lock")
  dead <- as.integer(system("sh -c 'echo $$'", intern = TRUE))
  dir.create(lock)
  writeLines(c(Sys.info()[["nodename"]], dead), file.path(lock, "owner"))
  file.create(file.path(dir, "go"))
  fit <- eval(parse(text = lock_run_code(file, file.path(dir, "go"))))
  expect_identical(fit$iterations, 40L)
  expect_identical(readRDS(file)$iterations, 40L)
  expect_false(dir.exists(lock))
})

test_that("a checkpoint file without the settings of its run, or of another kind of chain, holds no run of this call's", {
  file <- tempfile(fileext = ".rds")
  on.exit(unlink(file), add = TRUE)
  y <- c(0.2, 0.4, 0.1)
  family <- function(theta) list(init = function(n) rnorm(n, theta[["mu"]]), transition = function(x, t) x + rnorm(length(x), 0, 0.3),
                                 log_density = function(y_t, x, t) dnorm(y_t, x, 0.5, log = TRUE))
  run <- function() pmmh(y, family, function(theta) dnorm(theta[["mu"]], 0, 1, log = TRUE), c(mu = 0), n = 10,
                         iterations = 10, rw_sd = 0.3, progress = FALSE, checkpoint = file, checkpoint_every = 5)
  set.seed(1)
  fit <- run()
  # The same call goes on from the file, which has all it asks for.
  expect_identical(run()$chains, fit$chains)
  saved <- readRDS(file)
  saved$settings <- NULL
  saveRDS(saved, file)
  expect_error(run(), "^pmmh\\(\\): the checkpoint file '.*' holds no pmmh\\(\\) run; remove it or give another file$")
  saveRDS(mif(y, family, c(mu = 0), rw_sd = c(mu = 0.1), n = 10, iterations = 1, progress = FALSE), file)
  expect_error(run(), "holds no pmmh\\(\\) run")
})
