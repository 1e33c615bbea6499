# Runs, chains and starts as the jobs of a real one-node Slurm cluster (make
# check-slurm starts it with tools/slurm-cluster and sets SLURM_CONF): the
# results and the session's stream of plan(sequential), the jobs the
# scheduler ends taken for lost workers and run again, the jobs that fail for
# a reason of their own reported as such, and a checkpointed run whose
# session was killed going on from its file.

test_that("options(tavrin.jobs =) takes one whole number of 1 or more, and caps the jobs of a plan", {
  old <- options(tavrin.jobs = NULL)
  on.exit(options(old))
  for (bad in list(0, 2.5, NA, c(2, 3), "4", -1)) {
    options(tavrin.jobs = bad)
    expect_error(tavrin:::job_count(10L), "^options\\(tavrin.jobs =\\) must be one whole number of 1 or more",
                 class = "tavrin_argument_error")
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  options(tavrin.jobs = 3)
  expect_identical(tavrin:::job_count(10L), 1L)  # sequential has one worker
})

skip_if(nzchar(Sys.getenv("TAVRIN_SLURM_SKIP")), Sys.getenv("TAVRIN_SLURM_SKIP"))
skip_if(!nzchar(Sys.getenv("SLURM_CONF")), "no Slurm cluster: make check-slurm starts one")
skip_if_not_installed("future.batchtools")

template <- system.file("templates", "slurm.tmpl", package = "tavrin")
registries <- tempfile("registries-")
old_options <- options(future.cache.path = registries)  # not the working directory's .future/
started <- character(0)  # the PID files of the background sessions
withr::defer({
  for (pid in started) if (file.exists(pid)) tools::pskill(as.integer(readLines(pid)), tools::SIGKILL)
  options(old_options)
  unlink(Sys.glob(paste0(registries, "*")), recursive = TRUE)
}, teardown_env())

slurm_plan <- function(workers = 2, ...) {
  resources <- utils::modifyList(list(walltime = 300), list(...))
  future::plan(future.batchtools::batchtools_slurm, template = template, workers = workers, resources = resources)
}

# A script in another R session of this one's libraries and cluster, started
# now: what it saves to `out` is read by a test further on, so that its wait
# (a time limit of a minute) overlaps the other tests.
background <- function(code, out) {
  script <- tempfile(fileext = ".R")
  own <- paste0(registries, "-", basename(script))  # beside this session's, which the tests look into
  writeLines(c(sprintf("options(future.cache.path = %s)", deparse(own)),
               sprintf("template <- %s", deparse(template)), sprintf("out <- %s", deparse(out)), code), script)
  pid <- file.path(dirname(out), paste0(basename(out), ".pid"))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(sprintf("writeLines(as.character(Sys.getpid()), %s); source(%s)",
                                                                       deparse(pid), deparse(script)))),
          stdout = paste0(out, ".log"), stderr = paste0(out, ".log"), wait = FALSE)
  started <<- c(started, pid)
  list(out = out, pid = pid, registries = own)
}

wait_for <- function(file, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(file) && Sys.time() < deadline) Sys.sleep(0.5)
  file.exists(file)
}

# A job past its time limit: the first job to start sleeps through the
# template's one minute, which Slurm enforces at a minute's granularity.
timed_out <- background(c(
  "library(tavrin)",
  "y <- as.numeric(datasets::Nile)[1:20]",
  "marker <- tempfile()",
  "init <- function(n) {",
  "  if (nzchar(Sys.getenv('SLURM_JOB_ID')) && dir.create(marker, showWarnings = FALSE)) Sys.sleep(600)",
  "  rnorm(n, 1120, 100)",
  "}",
  "move <- function(x, t) x + rnorm(length(x), 0, 40)",
  "ld <- function(y_t, x, t) dnorm(y_t, x, 120, log = TRUE)",
  "f <- function() vapply(particle_filter(y, init, move, ld, n = 20, runs = 4, progress = FALSE), `[[`, 1, 'loglik')",
  "future::plan(future::sequential)",
  "set.seed(5); whole <- f(); seed <- .Random.seed",
  "future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2, resources = list(walltime = 1))",
  "w <- NULL",
  "set.seed(5)",
  "runs <- withCallingHandlers(f(), tavrin_worker_lost = function(x) { w <<- x; invokeRestart('muffleWarning') })",
  "saveRDS(list(whole = whole, runs = runs, warning = w, seed = identical(seed, .Random.seed)), out)"),
  tempfile("timed-out-", fileext = ".rds"))

y <- as.numeric(datasets::Nile)[1:30]
nile_twin <- function(theta) list(
  init = function(n) rnorm(n, 1120, 100),
  transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
  log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE))
nile_gibbs <- function(theta) c(nile_twin(theta), list(
  log_transition = function(x_next, x, t) dnorm(x_next, x, exp(theta[["log_q"]] / 2), log = TRUE)))
prior <- function(theta) sum(dnorm(theta, 9, 3, log = TRUE))
start <- rbind(c(log_q = 7, log_r = 9.6), c(log_q = 8, log_r = 9))
rw_sd <- c(log_q = 0.1, log_r = 0.05)

test_that("runs, chains, starts, choose_n() and pgibbs() of R and C++ models on Slurm jobs are those of plan(sequential), as is the session's stream after each", {
  skip_if_not_installed("Rcpp")
  old_cache <- options(tavrin.cache = file.path(tempdir(), "tavrin-cpp-cache"))
  on.exit(options(old_cache), add = TRUE)
  nile_cpp <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))  # compiled here, found by the jobs
  calls <- list(
    filter = function() lapply(particle_filter(y, nile_twin(start[1, ]), n = 20, runs = 4, progress = FALSE), `[[`, "loglik"),
    pmmh = function() pmmh(y, nile_twin, prior, start, n = 20, iterations = 4, progress = FALSE)$chains,
    mif = function() mif(y, nile_twin, start, rw_sd, n = 20, iterations = 2, progress = FALSE)$chains,
    choose_n = function() choose_n(y, nile_twin, start[1, ], n = 10, runs = 10, tries = 1),
    cpp_filter = function() lapply(particle_filter(y, nile_cpp(start[1, ]), n = 20, runs = 4, progress = FALSE), `[[`, "loglik"),
    cpp_pmmh = function() pmmh(y, nile_cpp, prior, start, n = 20, iterations = 4, progress = FALSE)$chains,
    cpp_mif = function() mif(y, nile_cpp, start, rw_sd, n = 20, iterations = 2, progress = FALSE)$chains,
    pgibbs = function() {
      fit <- pgibbs(y, nile_gibbs, function(theta, x, y) theta + rnorm(2, 0, 0.05), start, n = 5, iterations = 4,
                    chains = 2, progress = FALSE)
      list(fit$chains, paths(fit))
    })
  # One stream for all of them: a call that left the session's stream
  # elsewhere would change every call after it.
  on_plan <- function() {
    set.seed(1)
    lapply(calls, function(f) list(value = f(), seed = globalenv()$.Random.seed))
  }
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  sequential <- on_plan()
  slurm_plan()
  warned <- list()
  slurm <- withCallingHandlers(on_plan(), warning = function(w) {
    warned[[length(warned) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  for (name in names(calls)) expect_identical(slurm[[name]], sequential[[name]], label = name)
  expect_length(warned, 0L)  # none lost, none run again in the session
  expect_gt(nrow(unique(slurm$pmmh$value[[1]])), 1)
  expect_length(list.files(registries, recursive = TRUE, pattern = "^registry.rds$"), 0L)
})

test_that("runs go in no more jobs than the partition's cores can run at once, or than options(tavrin.jobs =) says", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  old_jobs <- options(tavrin.jobs = NULL)
  on.exit(options(old_jobs), add = TRUE)
  cores <- as.integer(system2("sinfo", c("-h", "-o", "%c"), stdout = TRUE)[[1]])
  seen <- tempfile("jobs-")
  dir.create(seen)
  model <- nile_twin(start[1, ])
  model$init <- function(n) {
    file.create(file.path(seen, Sys.getenv("SLURM_JOB_ID")))
    rnorm(n, 1120, 100)
  }
  jobs_of <- function(runs) {
    unlink(list.files(seen, full.names = TRUE))
    particle_filter(y[1:5], model, n = 5, runs = runs, progress = FALSE)
    length(list.files(seen))
  }
  cases <- list(
    list(workers = 100, ncpus = cores %/% 2, jobs = NULL, runs = 6, expect = 2L),  # the cores, not the 100 workers
    list(workers = 2, ncpus = 1, jobs = NULL, runs = 6, expect = 2L),
    list(workers = 100, ncpus = 1, jobs = 3, runs = 6, expect = 3L),
    list(workers = 2, ncpus = 1, jobs = 5, runs = 6, expect = 2L))
  for (case in cases) {
    slurm_plan(case$workers, ncpus = case$ncpus)
    options(tavrin.jobs = case$jobs)
    label <- paste(names(case), unlist(case), collapse = " ")
    expect_identical(tavrin:::job_count(100L), case$expect, label = label)
    expect_identical(jobs_of(case$runs), case$expect, label = label)
  }
})

# The jobs of a session's registries (the command of each is a script in
# them), as sinfo lists them.
jobs_under <- function(dir) {
  jobs <- system2("squeue", c("-h", "-o", shQuote("%i %o")), stdout = TRUE)
  ids <- sub(" .*", "", jobs)
  ids[startsWith(sub("^[^ ]* ", "", jobs), paste0(normalizePath(dir, mustWork = FALSE), "/"))]
}

test_that("a job that fails for a reason of its own is that error, with the scheduler's, and nothing is run again", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  empty <- tempfile("library-")
  dir.create(empty)
  failing <- nile_twin(start[1, ])
  failing$log_density <- function(y_t, x, t) if (t == 5) stop("no density here") else dnorm(y_t, x, 100, log = TRUE)
  call <- function(model = nile_twin(start[1, ])) particle_filter(y, model, n = 5, runs = 4, progress = FALSE)
  set.seed(2)
  on_sequential <- tryCatch(call(failing), error = function(e) e)
  cases <- list(
    list(env = c(R_LIBS = ""), class = "tavrin_worker_error",  # tavrin is not in the nodes' library
         msg = "^particle_filter\\(\\): the package 'tavrin' cannot be attached on the worker of runs 1, 2; install it .*there is no package called .tavrin.$"),
    list(env = c(R_LIBS = "", R_LIBS_SITE = empty), class = "tavrin_worker_error",  # nor batchtools
         msg = "^particle_filter\\(\\): runs 1, 2 could not run .*: the job [0-9]+ ended without a result: .*there is no package called .batchtools."),
    list(resources = list(memory = 1e9), class = "tavrin_worker_error",  # more memory than the node has
         msg = "^particle_filter\\(\\): runs 1, 2 could not run on the future plan, and nothing was run again: the job was refused: .*sbatch: error: "),
    list(model = failing, class = "tavrin_run_error", msg = paste0("^", gsub("([().])", "\\\\\\1", conditionMessage(on_sequential)), "$")))
  for (case in cases) {
    do.call(slurm_plan, c(list(2), case$resources))
    old_env <- Sys.getenv(names(case$env), unset = NA, names = TRUE)
    if (length(case$env)) do.call(Sys.setenv, as.list(case$env))
    lost <- list()
    set.seed(2)
    e <- tryCatch(withCallingHandlers(if (is.null(case$model)) call() else call(case$model),
                                      tavrin_worker_lost = function(w) lost[[length(lost) + 1L]] <<- w),
                  error = function(e) e)
    for (name in names(old_env)) if (is.na(old_env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old_env[name]))
    expect_s3_class(e, case$class)
    expect_match(conditionMessage(e), case$msg, label = case$msg)
    expect_length(lost, 0L)
  }
  expect_identical(conditionMessage(e), conditionMessage(on_sequential))
  # The job of runs 3 and 4, left when runs 1 and 2 stopped the call, is
  # cancelled with its registry.
  expect_length(list.files(registries, recursive = TRUE, pattern = "^registry.rds$"), 0L)
  expect_length(jobs_under(registries), 0L)
})

test_that("a job that the scheduler cancels or ends at its time limit is a lost worker, run again from the same streams", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  marker <- tempfile()
  cancelled <- nile_twin(start[1, ])
  cancelled$init <- function(n) {
    if (nzchar(Sys.getenv("SLURM_JOB_ID")) && dir.create(marker, showWarnings = FALSE)) {
      system2("scancel", Sys.getenv("SLURM_JOB_ID"))
      Sys.sleep(60)
    }
    rnorm(n, 1120, 100)
  }
  f <- function() vapply(particle_filter(y, cancelled, n = 20, runs = 4, progress = FALSE), `[[`, 1, "loglik")
  set.seed(5)
  whole <- f()
  seed <- globalenv()$.Random.seed
  slurm_plan()
  w <- NULL
  set.seed(5)
  runs <- withCallingHandlers(f(), tavrin_worker_lost = function(x) {
    w <<- x
    invokeRestart("muffleWarning")
  })
  expect_identical(runs, whole)
  expect_identical(globalenv()$.Random.seed, seed)
  expect_true(wait_for(timed_out$out, 150), label = "the time-limit run ended")
  timed <- readRDS(timed_out$out)
  expect_identical(timed$runs, timed$whole)
  expect_true(timed$seed)
  for (case in list(list(w = w, end = "CANCELLED AT [^*]* \\*\\*\\*"), list(w = timed$warning, end = "CANCELLED AT .* DUE TO TIME LIMIT \\*\\*\\*"))) {
    expect_s3_class(case$w, "tavrin_worker_lost")
    # Whichever of the two jobs started first: runs 1, 2 or 3, 4.
    expect_true(list(case$w$lost) %in% list(1:2, 3:4), label = deparse(case$w$lost))
    expect_match(conditionMessage(case$w), paste0(
      "^particle_filter\\(\\): the worker of runs ", paste(case$w$lost, collapse = ", "), " was lost; they were run again in this session from the same random streams",
      "\\. If a job ran out of time, give the plan's resources a longer walltime",
      "\\. The plan said: the job [0-9]+ ended without a result: slurmstepd[^:]*: error: \\*\\*\\* JOB [0-9]+ ON localhost ", case$end, "$"))
  }
})

test_that("a checkpointed pmmh() on Slurm whose session is killed goes on from its file to the chains of an unbroken run", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  file <- tempfile("pmmh-", fileext = ".rds")
  run <- function(...) suppressWarnings(pmmh(y, nile_twin, prior, start, n = 20, iterations = 6, progress = FALSE, ...),
                                       classes = "tavrin_stuck_chain")
  set.seed(3)
  unbroken <- run()$chains
  killed <- background(c(
    "library(tavrin)",
    sprintf("y <- %s", deparse1(y)),
    sprintf("nile_twin <- %s", deparse1(nile_twin, collapse = "\n")),
    sprintf("prior <- %s", deparse1(prior, collapse = "\n")),
    sprintf("start <- %s", deparse1(start)),
    "future::plan(future.batchtools::batchtools_slurm, template = template, workers = 2, resources = list(walltime = 300))",
    "set.seed(3)",
    sprintf("pmmh(y, nile_twin, prior, start, n = 20, iterations = 6, progress = FALSE, checkpoint = %s, checkpoint_every = 2)",
            deparse(file)),
    "saveRDS(TRUE, out)"),
    tempfile("killed-", fileext = ".rds"))
  expect_true(wait_for(file, 60), label = "the first checkpoint was saved")
  pid <- as.integer(readLines(killed$pid))
  tools::pskill(pid, tools::SIGKILL)
  # Until its parent reaps it, the dead session holds its lock of the file.
  deadline <- Sys.time() + 30
  while (isTRUE(tools::pskill(pid, 0L)) && Sys.time() < deadline) Sys.sleep(0.2)
  expect_false(file.exists(killed$out))  # killed before its end
  # Its jobs run on after it, with nothing to collect them: scancel them.
  leftover <- jobs_under(killed$registries)
  if (length(leftover)) system2("scancel", leftover)
  slurm_plan()
  set.seed(99)  # a run that started over would draw other chains
  resumed <- run(checkpoint = file, checkpoint_every = 2)
  expect_identical(resumed$chains, unbroken)
})
