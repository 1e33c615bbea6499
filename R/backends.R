# What parallel_runs() needs to know of the backend behind the future plan:
# how many futures to make, whether a failed future lost its worker or
# failed for a reason of its own, and what to tell the user of either.
# Schedulers (future.batchtools) differ from process pools in each: a
# future is a job, a plan's "workers" is a cap on jobs in the queue rather
# than processes that exist, a job can fail before it runs the future, and a
# job ended by the scheduler leaves its reason in its log.

# The number of futures for `count` runs: at most the plan's workers and, on
# a scheduler, no more than its cores can run at once, since a job that
# waits in the queue costs its launch and gains nothing.
# options(tavrin.jobs =) sets the number; it too is capped by the workers.
job_count <- function(count) {
  jobs <- getOption("tavrin.jobs")
  if (!is.null(jobs) && !(is.numeric(jobs) && length(jobs) == 1L && !is.na(jobs) && jobs >= 1 && jobs == round(jobs)))
    fail("options(tavrin.jobs =) must be one whole number of 1 or more, not %s", deparse1(jobs))
  if (is.null(jobs)) jobs <- scheduler_slots()
  as.integer(max(1, min(count, future::nbrOfWorkers(), jobs)))
}

# The jobs of the plan's resources that the plan's Slurm partition can run
# at once: its cores in service (allocated and idle, as sinfo counts them)
# over the cores a job asks for (resources$ncpus); Inf for another backend,
# or where sinfo does not answer.
scheduler_slots <- function() {
  plan <- future::plan("next")
  if (!inherits(plan, "batchtools_slurm")) return(Inf)
  resources <- tryCatch(eval(formals(plan)$resources), error = function(e) list())
  args <- c("-h", "-o", "%C", if (!is.null(resources$partition)) c("-p", resources$partition))
  out <- tryCatch(suppressWarnings(system2("sinfo", args, stdout = TRUE, stderr = FALSE)), error = function(e) character(0))
  cores <- suppressWarnings(as.numeric(strsplit(out[1L], "/", fixed = TRUE)[[1L]]))  # allocated/idle/other/total
  if (length(cores) != 4L || anyNA(cores)) return(Inf)
  ncpus <- if (is.numeric(resources$ncpus)) resources$ncpus else 1
  max(1, floor((cores[[1L]] + cores[[2L]]) / ncpus))
}

# expr, with the session's generator left where it was: a backend may draw
# from it as it collects a future (batchtools does, once per job), which
# plan(sequential) does not, so that without this a call would leave the
# session's stream elsewhere on a scheduler than on sequential.
without_backend_draws <- function(expr) {
  env <- globalenv()
  old <- env$.Random.seed
  on.exit(if (!is.null(old)) assign(".Random.seed", old, envir = env)
          else if (exists(".Random.seed", envir = env, inherits = FALSE)) rm(".Random.seed", envir = env))
  expr
}

# The value of future f, or the FutureError of its backend.  A job whose
# value is an error has its registry removed like any other (future.batchtools
# keeps it, with a warning, outside interactive sessions): the error comes
# back as the call's own, with where it happened.
collect <- function(f) {
  old <- options(future.delete = TRUE)
  on.exit(options(old))
  without_backend_draws(tryCatch(future::value(f), FutureError = function(e) e))
}

# TRUE when the FutureError e of a future is that future's own failure
# rather than a lost worker: a job that the scheduler refused (at launch), or
# that failed before it could run the future, for want of a package on its
# node: tavrin (batchtools records the error in the job's registry) or
# batchtools itself (the job ends with R's error as the last of its log).  A
# job that ended without a result and without an error of R's (cancelled,
# past its time limit, its node lost: the scheduler says so in the log) is
# the lost worker.
own_failure <- function(e, launched = TRUE) {
  if (!inherits(e, "BatchtoolsFutureError")) return(FALSE)
  if (!launched) return(TRUE)
  config <- attr(e, "future")$config  # the future is an attribute of a FutureError
  errors <- tryCatch(batchtools::findErrors(ids = config$jobid, reg = config$reg), error = function(e) NULL)
  if (!is.null(errors) && nrow(errors) > 0L) return(TRUE)
  lines <- strsplit(conditionMessage(e), "\n")[[1L]]
  !any(grepl(ended_by_scheduler, lines)) && any(grepl("^Error", lines))
}

# A line of Slurm's about the end of a job ("*** JOB 7 ON node CANCELLED AT
# ... DUE TO TIME LIMIT ***"), which says why it ended.
ended_by_scheduler <- "\\*\\*\\*.*\\*\\*\\*"

# The backend's reason for the failure e, in a few lines: of a job on a
# scheduler, its id and what the scheduler or R wrote last in its log
# rather than the whole log that future.batchtools quotes.
failure_reason <- function(e) {
  message <- conditionMessage(e)
  if (!inherits(e, "BatchtoolsFutureError")) return(message)
  config <- attr(e, "future")$config
  batch <- tryCatch(batchtools::getJobTable(config$jobid, reg = config$reg)$batch.id, error = function(e) NULL)
  lines <- trimws(strsplit(message, "\n", fixed = TRUE)[[1L]])
  lines <- lines[nzchar(lines)]
  first <- lines[[1L]]
  kind <- if (startsWith(first, "BatchtoolsExpiration")) "ended without a result"
          else if (startsWith(first, "Failed to submit")) "was refused"
          else "failed"
  said <- switch(kind,
                 "ended without a result" = lines[-1L],
                 "was refused" = sub("^.*The reason was: ", "", first),
                 failed = c(sub("^.*captured by batchtools: ", "", first), lines[-1L]))
  ended <- grep(ended_by_scheduler, said, value = TRUE)
  said <- if (length(ended)) ended else utils::tail(said, 3L)
  sprintf("the job%s %s%s", if (length(batch) == 1L && !is.na(batch)) paste0(" ", batch) else "", kind,
          if (length(said)) paste0(": ", paste(said, collapse = " ")) else "")
}

# The failure of a future, read: whether it is the future's own (own) and
# the backend's reason (reason); its job then forgotten (forget_job()).
read_failure <- function(e, launched = TRUE) {
  failure <- list(own = own_failure(e, launched), reason = failure_reason(e))
  forget_job(attr(e, "future"))
  failure
}

# A batchtools future that failed or is abandoned, with its registry
# removed: future.batchtools keeps the registry of a failed job for the
# user to look into, and they pile up in future.cache.path (".future" in
# the working directory) call after call, while its reason is now the
# condition's.  It counts the future among those that hold one of the
# plan's workers until it collects it, which it can do only while the
# registry exists, so the future is taken out of that count first (through
# its internal unregisterFuture() method, there being no exported way); where that
# fails the registry stays, lest every later future wait for a worker for
# ever.
forget_job <- function(f) {
  reg <- if (inherits(f, "BatchtoolsFuture")) f$config$reg
  if (is.null(reg) || !dir.exists(reg$file.dir)) return(invisible())
  unregister <- tryCatch(utils::getFromNamespace("unregisterFuture.BatchtoolsFuture", "future.batchtools"), error = function(e) NULL)
  counted <- is.function(unregister) &&
    tryCatch({ unregister(f); TRUE }, error = function(e) grepl("not registered", conditionMessage(e)))
  if (counted) unlink(reg$file.dir, recursive = TRUE)
  invisible()
}

# The error of runs ids whose future failed for a reason of its own.
job_error <- function(e, what, ids, reason = failure_reason(e))
  tavrin_error(sprintf("%s(): %s could not run on the future plan, and nothing was run again: %s",
                       who(), runs_text(what, ids), reason),
               parent = e, class = "tavrin_worker_error", run = ids)

# What the lost-worker warning advises of the current plan: only a plan of
# cluster workers (multisession, cluster) keeps a dead worker until the
# plan is set again; a scheduler's job ended by its time limit wants a
# longer one.  Other backends start a new process or job for each future.
lost_advice <- function() {
  plan <- future::plan("next")
  if (inherits(plan, "cluster")) ". Call future::plan() again to replace the lost workers"
  else if (inherits(plan, "batchtools")) ". If a job ran out of time, give the plan's resources a longer walltime"
  else ""
}

# The jobs of futures that a call leaves behind when it stops (an error in
# another job, an interrupt), cancelled and forgotten: nothing collects
# them any more.  A collected future's registry is gone already.
abandon_jobs <- function(futures) {
  for (f in futures) {
    reg <- if (inherits(f, "BatchtoolsFuture")) f$config$reg
    if (is.null(reg) || !dir.exists(reg$file.dir)) next
    try(suppressMessages(batchtools::killJobs(f$config$jobid, reg = reg)), silent = TRUE)
    forget_job(f)
  }
  invisible()
}
