# Independent runs on the future plan: the filter's runs and the pieces of
# chains (chains.R).  Each run draws from a stream of its own, fixed before
# any run starts, so a run gives the same result on every plan, on any
# worker, and when it is run again after its worker was lost.

# count L'Ecuyer-CMRG states (.Random.seed values) of independent streams,
# taken from the session's stream as future.apply's future.seed = TRUE takes
# them: the session's generator moves on by one draw, and its kind is kept.
run_seeds <- function(count) {
  env <- globalenv()
  if (is.null(env$.Random.seed)) stats::runif(1L)  # the first draw of a session seeds it
  seed <- lecuyer_state()
  sample.int(1L)  # the session's own stream moves on by one draw
  after <- env$.Random.seed
  on.exit(assign(".Random.seed", after, envir = env))
  seeds <- vector("list", count)
  for (i in seq_len(count)) {
    seeds[[i]] <- parallel::nextRNGSubStream(seed)
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# The session's generator state as a L'Ecuyer-CMRG state: itself if it is
# one (kind 7), else the state that switching to that kind makes from it; the
# session's generator is left as it was.
lecuyer_state <- function() {
  env <- globalenv()
  old <- env$.Random.seed
  if (old[[1L]] %% 100L == 7L) return(old)
  on.exit(assign(".Random.seed", old, envir = env))
  RNGkind("L'Ecuyer-CMRG")
  env$.Random.seed
}

# FUN(X[[i]], ...) for each i on the current future plan, run i starting from
# the generator state seeds[[i]]; the results in the order of X.  The runs go
# out in one future per worker.  A future whose worker is lost (the backend
# signals a FutureError: the process died, its connection broke, the job was
# cancelled) takes its runs with it; those runs are run again here, in the
# session, from the same states, so the result is the one an unbroken plan
# gives, and a warning names them with the backend's reason.  A job that
# fails for a reason of its own is not a lost worker, and running it here
# would hide what the plan cannot do: a package that its worker cannot
# attach, or values that the backend refuses to send, stop the call (a
# "tavrin_worker_error").  An error inside FUN stops everything,
# re-signalled as "<what> i" says where.  globals: the values FUN's
# arguments look up in the session's global environment, which a worker
# does not have, as user_globals() gives them, with the packages to attach
# there.  tick: NULL, or a function called once per run.  The messages
# name the calling function, particle_filter() when none is.
parallel_runs <- function(X, FUN, ..., seeds, globals = list(), what = "run", tick = NULL) {
  enter(if (is.null(who())) "particle_filter" else who())
  chunks <- run_chunks(length(X), job_count(length(X)))
  args <- list(...)
  packages <- c("tavrin", attr(globals, "packages"))
  # The call holds its functions and values themselves: given as globals,
  # each function of the package's namespace would cost the launch a second
  # exchange with the worker.  The packages are attached by start_job()
  # inside the job, not by the backend before it, so that one a worker
  # lacks comes back as the job's value rather than as a failure of the
  # backend's, which would look like a lost worker.
  launch <- function(ids) {
    job <- as.call(list(run_chunk, ids, X[ids], FUN, args, seeds[ids], what, tick))
    tryCatch(future::future(as.call(list(start_job, packages, job)), substitute = FALSE, seed = seeds[[ids[[1L]]]],
                            globals = globals),
             FutureError = function(e) if (read_failure(e, launched = FALSE)$own) stop(job_error(e, what, ids)) else e,
             error = function(e) stop(if (inherits(e, "tavrin_worker_error")) e else unsent_error(e, what, ids, names(globals))))
  }
  futures <- lapply(chunks, launch)
  on.exit(abandon_jobs(futures), add = TRUE)
  results <- vector("list", length(X))
  lost <- integer(0)
  reasons <- character(0)
  for (j in seq_along(chunks)) {
    out <- futures[[j]]
    if (!inherits(out, "FutureError")) out <- collect(out)
    if (inherits(out, "FutureError")) {
      failure <- read_failure(out)
      if (failure$own) stop(job_error(out, what, chunks[[j]], failure$reason))
      lost <- c(lost, chunks[[j]])
      reasons <- union(reasons, failure$reason)
    } else if (inherits(out, "tavrin_unattached")) {
      stop(unattached_error(out, what, chunks[[j]]))
    } else if (!is.list(out) || length(out) != length(chunks[[j]])) {
      stop(valueless_error(out, what, chunks[[j]]))
    } else results[chunks[[j]]] <- out
  }
  if (length(lost)) {
    warning(lost_warning(what, lost, reasons = reasons))
    old <- globalenv()$.Random.seed
    on.exit(assign(".Random.seed", old, envir = globalenv()), add = TRUE)
    results[lost] <- run_chunk(lost, X[lost], FUN, args, seeds[lost], what, tick)
  }
  results
}

# The job of a future of parallel_runs(), on its worker: the packages
# attached, then the job evaluated (a promise, so that nothing of it runs
# before they are).  A package that cannot be attached is the value, a
# "tavrin_unattached" with its name and the error, for the session to
# report.  It lives in the base environment, so that it runs where the
# package itself cannot be loaded and can then say so.
start_job <- function(packages, job) {
  for (package in packages) {
    e <- tryCatch({ library(package, character.only = TRUE); NULL }, error = function(e) e)
    if (!is.null(e)) return(structure(list(package = package, error = e), class = "tavrin_unattached"))
  }
  job
}
environment(start_job) <- baseenv()

# "runs 1, 2" or "chain 3": the runs (or chains: what) numbered ids.
runs_text <- function(what, ids) sprintf("%s %s", if (length(ids) == 1L) what else paste0(what, "s"), paste(ids, collapse = ", "))

# The error of a package that the worker of runs ids could not attach.
unattached_error <- function(out, what, ids)
  tavrin_error(sprintf(paste0("%s(): the package '%s' cannot be attached on the worker of %s; install it where the ",
                              "workers of the future plan find it, or use another plan: %s"),
                       who(), out$package, runs_text(what, ids), conditionMessage(out$error)),
               parent = out$error, class = "tavrin_worker_error", package = out$package, run = ids)

# The error of runs ids whose job came back with neither their results nor
# an error: a job can end so when an error could not be reported, as when
# the user's code exhausts R's stack (an infinite recursion) and the
# handlers that would report it need the stack too.
valueless_error <- function(out, what, ids)
  tavrin_error(sprintf(paste0("%s(): %s ended with neither a result nor an error (its value was %s); an error that ",
                              "could not be reported ends a job so, as when the model's functions exhaust R's stack in ",
                              "an infinite recursion: run one filter of the model to see it"),
                       who(), runs_text(what, ids), describe(out)),
               class = "tavrin_worker_error", run = ids)

# The error of runs ids that the backend would not send to a worker: the
# values the job carries (globals, named) refused, as the globals' size
# above future.globals.maxSize.
unsent_error <- function(e, what, ids, globals)
  tavrin_error(sprintf("%s(): the future plan cannot send %s to a worker%s: %s", who(), runs_text(what, ids),
                       if (length(globals)) sprintf(" with the values of %s that it needs from this session",
                                                    paste0("'", globals, "'", collapse = ", ")) else "",
                       conditionMessage(e)),
               parent = e, class = "tavrin_worker_error", globals = globals, run = ids)

# The warning of runs (or chains: what) lost with their workers, numbered
# `lost`, which it keeps, with the backend's reasons (its messages, as
# `reasons`); pieces: the number of calls of parallel_runs() that lost them,
# when more than one.
lost_warning <- function(what, lost, pieces = NULL, reasons = character(0)) {
  replace <- lost_advice()
  tavrin_warning(sprintf("%s(): the worker of %s was lost%s; %s run again in this session from the same random streams%s%s",
                         who(), runs_text(what, lost),
                         if (is.null(pieces)) "" else sprintf(" in %d of the %d pieces between checkpoints", pieces[[1L]], pieces[[2L]]),
                         if (length(lost) == 1L) "it was" else "they were", replace,
                         if (length(reasons)) paste0(". The plan said: ", paste(reasons, collapse = "; ")) else ""),
                 "tavrin_worker_lost", lost = lost, reasons = reasons)
}

# Contiguous blocks of 1:count, one per worker.
run_chunks <- function(count, workers) parallel::splitIndices(count, max(1L, min(count, workers)))

# The runs ids of a block, X and seeds being those of the block.  An error
# that does not name its run yet (its `run` is NULL) is re-signalled with
# "(<what> i)" in its message and as its `run`, of the classes of the
# package's error it was, or as a run error, keeping the original as its
# parent.  A run has no calling function, as on a worker.
run_chunk <- function(ids, X, FUN, args, seeds, what, tick) {
  lapply(seq_along(ids), function(j) {
    assign(".Random.seed", seeds[[j]], envir = globalenv())
    out <- withCallingHandlers(outside(do.call(FUN, c(list(X[[j]]), args))), error = function(e) {
      if (!is.null(e$run)) return()
      own <- setdiff(class(e), c("tavrin_error", "error", "condition"))
      stop(tavrin_error(sprintf("%s (%s %d)", conditionMessage(e), what, ids[[j]]), parent = e,
                        class = if (inherits(e, "tavrin_error")) own else "tavrin_run_error", run = ids[[j]]))
    })
    if (!is.null(tick)) tick()
    out
  })
}

# What the user's functions look up in the session's global environment,
# found recursively, by name, with the attached packages they find the rest
# in as the attribute "packages".  A function's own enclosing environment
# travels with it to a worker; the global environment and the search path do
# not, so the values found in the first are sent, and the packages of the
# second are attached there as in the session (library(MASS), then mvrnorm()
# in a transition).  A value that a closure finds in its own environment is
# not sent, and cannot shadow a global of the same name that another
# function uses.
user_globals <- function(fns) {
  found <- list()
  packages <- character()
  for (f in Filter(is.function, fns)) {
    g <- globals::globalsOf(f, envir = environment(f), mustExist = FALSE, recursive = TRUE)
    where <- attr(g, "where")
    global <- vapply(names(g), function(name) identical(where[[name]], globalenv()), logical(1))
    attached <- vapply(where, environmentName, character(1))
    packages <- union(packages, sub("^package:", "", attached[startsWith(attached, "package:")]))
    g <- as.list(g)[global]
    found[setdiff(names(g), names(found))] <- g[setdiff(names(g), names(found))]
  }
  structure(found, packages = setdiff(packages, c("tavrin", "base")))
}
