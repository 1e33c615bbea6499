# Independent runs on the future plan, each on its own L'Ecuyer-CMRG stream:
# a stand-in with the interface of the shared run machinery, until that
# lands.

# `count` L'Ecuyer-CMRG .Random.seed vectors of independent streams, taken
# from the session's stream: one draw from it seeds the first stream, and
# each next one is parallel::nextRNGStream() of the one before.  The
# session's generator kind is left as it was.
run_seeds <- function(count) {
  first <- sample.int(.Machine$integer.max, 1L)  # the one draw from the session's stream
  session <- get(".Random.seed", envir = globalenv())
  on.exit(assign(".Random.seed", session, envir = globalenv()))
  RNGkind("L'Ecuyer-CMRG")
  set.seed(first)
  seed <- get(".Random.seed", envir = globalenv())
  seeds <- vector("list", count)
  for (i in seq_len(count)) {
    seeds[[i]] <- seed
    seed <- parallel::nextRNGStream(seed)
  }
  seeds
}

# FUN(X[[i]], ...) for each i on the current future plan, run i starting
# from .Random.seed = seeds[[i]]; the session's own generator state and kind
# are restored afterwards.  Runs lost with a worker are run again once (on a
# plan set anew, which starts new workers); an error inside FUN is
# re-signalled with "(<what> i)" at the end of its message.  `globals`: extra
# values the workers need; `tick`: NULL or a progressor called once per
# finished element.
parallel_runs <- function(X, FUN, ..., seeds, globals = list(), what = "run", tick = NULL) {
  session <- if (exists(".Random.seed", envir = globalenv(), inherits = FALSE))
    get(".Random.seed", envir = globalenv())
  on.exit(if (is.null(session)) rm(".Random.seed", envir = globalenv())
          else assign(".Random.seed", session, envir = globalenv()))
  run <- function() future.apply::future_lapply(seq_along(X), run_one, runs = X, fun = FUN, what = what, tick = tick, ...,
                                                future.seed = seeds, future.globals = globals,
                                                future.packages = "tavrin")
  tryCatch(run(), FutureError = function(e) {
    plan <- future::plan(future::sequential)
    future::plan(plan)
    run()
  })
}

# Run i of parallel_runs(), defined here so that it travels to the workers
# as a reference to the namespace rather than with a copy of the caller's
# frame.
run_one <- function(i, runs, fun, what, tick, ...) {
  out <- tryCatch(fun(runs[[i]], ...), error = function(e) {
    e$message <- sprintf("%s (%s %d)", conditionMessage(e), what, i)
    stop(e)
  })
  if (!is.null(tick)) tick()
  out
}
