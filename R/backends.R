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
# from it while it makes or collects futures (batchtools seeds each job's
# registry with a draw from the session's stream), which plan(sequential)
# does not, so that without this a call would leave the session's stream
# elsewhere on a scheduler than on sequential.
without_backend_draws <- function(expr) {
  env <- globalenv()
  old <- env$.Random.seed
  on.exit(if (is.null(old)) rm(list = ".Random.seed", envir = env, inherits = FALSE)
          else assign(".Random.seed", old, envir = env))
  expr
}

# TRUE when the FutureError e of a future is that future's own failure
# rather than a lost worker: a job that the scheduler refused (at launch) or
# that failed before it could run the future (a package or the library that
# its node lacks), as batchtools records such an error in the job's
# registry.  A job that ended without a result of any kind (cancelled, past
# its time limit, its node lost) is the lost worker.
own_failure <- function(e, launched = TRUE) {
  if (!inherits(e, "BatchtoolsFutureError")) return(FALSE)
  if (!launched) return(TRUE)
  reg <- e$future$config$reg
  id <- e$future$config$jobid
  if (is.null(reg) || is.null(id)) return(FALSE)
  errors <- tryCatch(batchtools::findErrors(ids = id, reg = reg), error = function(e) NULL)
  !is.null(errors) && nrow(errors) > 0L
}

# The backend's reason for the failure e, in a few lines: of a job on a
# scheduler, its id and what the scheduler or R wrote last in its log
# rather than the whole log that future.batchtools quotes.
failure_reason <- function(e) {
  message <- conditionMessage(e)
  if (!inherits(e, "BatchtoolsFutureError")) return(message)
  reg <- e$future$config$reg
  id <- e$future$config$jobid
  batch <- tryCatch(batchtools::getJobTable(id, reg = reg)$batch.id, error = function(e) NA_character_)
  lines <- trimws(strsplit(message, "\n", fixed = TRUE)[[1L]])
  lines <- lines[nzchar(lines)]
  # Slurm's own lines about the job's end ("*** JOB 7 ON node CANCELLED AT
  # ... DUE TO TIME LIMIT ***") say why; else the log's last lines.
  said <- grep("\\*\\*\\*.*\\*\\*\\*", lines, value = TRUE)
  if (!length(said)) said <- utils::tail(lines[-1L], 3L)
  head <- if (grepl("^BatchtoolsExpiration", lines[[1L]])) "ended without a result"
          else if (grepl("^Failed to submit", lines[[1L]])) "was refused"
          else "failed"
  sprintf("the job%s %s%s", if (length(batch) == 1L && !is.na(batch)) paste0(" ", batch) else "", head,
          if (length(said)) paste0(": ", paste(said, collapse = " ")) else "")
}

# The failure of a future, read: whether it is the future's own (own) and
# the backend's reason (reason).  The registry that future.batchtools keeps
# of a failed job for the user to look into is removed once read, as its
# reason is now the condition's: they would pile up in future.cache.path
# (".future" in the working directory) call after call.
read_failure <- function(e, launched = TRUE) {
  failure <- list(own = own_failure(e, launched), reason = failure_reason(e))
  dir <- if (inherits(e, "BatchtoolsFutureError")) e$future$config$reg$file.dir
  if (length(dir) == 1L && dir.exists(dir)) unlink(dir, recursive = TRUE)
  failure
}

# The error of runs ids whose future failed for a reason of its own.
job_error <- function(e, caller, what, ids, reason = failure_reason(e))
  tavrin_error(sprintf("%s(): %s could not run on the future plan, and nothing was run again: %s",
                       caller, runs_text(what, ids), reason),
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
