# Chains of every kind on one base.  A kind of chain is a state, a step and
# a summary; the base runs `iterations` of every chain in pieces on the
# future plan, each chain on its own stream, saves checkpoints between the
# pieces, continues a fit, runs again the chains of lost workers and shows
# the progress.  The kind of a fit of class "tavrin_<name>" is the list
# that <name>_kind() gives:
#   name       the function that runs the chains, which the messages name;
#   functions  the fields of the fit that hold the user's functions, which
#              the chains call, the fingerprint holds and a checkpoint's
#              copy takes from the call;
#   every      the default checkpoint_every;
#   point(theta)  one point theta (a named vector) as the fit's model takes it;
#   settings(fit)  what the chains' steps take, from the fit's settings;
#   open(state, y, functions, settings)  on the chain's worker, what its
#              steps share: list(state = the state ready to step, columns =
#              the names of a row of draws, ctx = the user context, ...);
#   guard(chain, expr)  expr (the chain's iterations) under the kind's
#              handlers of what the user's code signals;
#   begin(state, chain), step(state, i, chain), draw(state), close(state)
#              the state before the first iteration of a piece, after
#              iteration i, the row of draws it gives, and the state kept;
#   summarise(fit)  the fit with its per-chain figures, after a piece;
#   hold       NULL, or a function called when a run starts, giving the
#              function that restores, when it ends, what the chains change
#              in the session;
#   report(before, fit)  the warnings of the iterations since `before`.
# A fit's settings are one value, checked once by the entry point: stored
# as fit$settings, fingerprinted and compared as it is, and given beside the
# fit's other fields for reading (all but the count of chains).
chain_kind <- function(x) {
  name <- if (is.character(x)) x else sub("^tavrin_", "", class(x)[[1L]])
  get(paste0(name, "_kind"), mode = "function")()
}

# A fit of no iterations of a kind: settings, its fields; chains, its matrices.
new_fit <- function(kind, settings, chains, fields) {
  structure(c(list(chains = chains, iterations = 0L), settings[names(settings) != "chains"], fields,
              list(settings = settings, state = NULL, checkpoint = NULL, checkpoint_every = NULL)),
            class = paste0("tavrin_", kind))
}

# The run of a new fit: from a checkpoint of the same run when the file
# holds one, else from new_state(k) of each chain k.  The session's stream
# moves on alike, so that what it draws next does not depend on whether the
# run was stopped; the file's copies of the data and the functions are
# replaced by the call's, the same code with the session's values.
start_chains <- function(fit, new_state, iterations, progress, checkpoint, checkpoint_every, warmup_default = FALSE) {
  kind <- chain_kind(fit)
  fit$fingerprint <- run_fingerprint(fit, kind$functions)
  saved <- if (!is.null(checkpoint) && file.exists(checkpoint)) read_checkpoint(checkpoint, fit, warmup_default)
  seeds <- run_seeds(length(fit$chains))
  if (!is.null(saved)) {
    saved[c("y", kind$functions)] <- fit[c("y", kind$functions)]
    return(run_chains(saved, iterations - saved$iterations, progress, checkpoint, checkpoint_every))
  }
  fit$state <- lapply(seq_along(seeds), function(k) c(new_state(k), list(seed = seeds[[k]], done = 0L, seconds = 0)))
  run_chains(fit, iterations, progress, checkpoint, checkpoint_every)
}

# The continuation of a fit of any kind, its method of pmmh() and mif(): the
# fit's own settings, `iterations` more, and its checkpoint file, from which
# it goes on when the file holds more iterations than the fit.
continue_fit <- function(y, iterations, progress = interactive(), checkpoint = y$checkpoint,
                         checkpoint_every = y$checkpoint_every, ...) {
  kind <- chain_kind(y)
  enter(kind$name)
  no_settings(...)
  if (missing(iterations)) fail("%s(): 'iterations' must be given: how many more iterations to run", who())
  iterations <- check_count(iterations, "iterations", 1)
  check_flag(progress, "progress")
  # A file given to a fit that saved to none is written every kind$every iterations.
  if (!is.null(checkpoint) && is.null(checkpoint_every)) checkpoint_every <- kind$every
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every),
                                       default = if (is.null(y$checkpoint_every)) kind$every else y$checkpoint_every)
  fit <- y
  target <- check_total(fit$iterations, iterations)
  saved <- if (!is.null(checkpoint) && file.exists(checkpoint)) read_checkpoint(checkpoint, fit)
  if (!is.null(saved) && saved$iterations > fit$iterations) {
    saved[c("y", kind$functions)] <- fit[c("y", kind$functions)]
    fit <- saved
  }
  run_chains(fit, target - fit$iterations, progress, checkpoint, checkpoint_every)
}

# The fit with `iterations` more iterations of every chain, and the kind's
# warnings of them.
run_chains <- function(fit, iterations, progress, checkpoint, checkpoint_every) {
  kind <- chain_kind(fit)
  if (!is.null(kind$hold)) {
    restore <- kind$hold()
    on.exit(restore(), add = TRUE)
  }
  before <- fit
  fit <- advance_chains(fit, iterations, progress, checkpoint, checkpoint_every)
  if (fit$iterations > before$iterations) kind$report(before, fit)
  fit
}

# The fit with `iterations` more iterations of every chain, in pieces of
# checkpoint_every iterations when there is a checkpoint file, each saved to
# it.  The pieces change nothing: each chain goes on from its own state.
# The fit keeps the file (with its folder's full path, so that a change of
# working directory does not move it) and checkpoint_every, with which a
# continuation goes on saving.  While it runs, the file is locked for this
# process (lock_checkpoint()): a second run on the same file stops before
# it writes.  parallel_runs() warns of the chains lost with their workers in
# each piece; the call warns once, naming them all.
advance_chains <- function(fit, iterations, progress, checkpoint, checkpoint_every) {
  fit[c("checkpoint", "checkpoint_every")] <- if (is.null(checkpoint)) list(NULL, NULL)
    else list(file.path(normalizePath(dirname(checkpoint)), basename(checkpoint)), checkpoint_every)
  if (iterations < 0L)
    fail("%s(): the checkpoint file '%s' holds %d iterations, more than the %d asked for", who(), checkpoint,
         fit$iterations, fit$iterations + iterations)
  if (iterations == 0L) return(fit)
  target <- fit$iterations + iterations
  if (!is.null(checkpoint)) {
    lock <- lock_checkpoint(fit$checkpoint, fit)
    on.exit(unlock_checkpoint(lock), add = TRUE)
  }
  lost <- list(chains = integer(0), warnings = list(), pieces = 0L)
  on.exit(warn_lost(lost), add = TRUE)
  with_bar(progress, length(fit$chains) * as.double(iterations), function(tick) {
    while (fit$iterations < target) {
      size <- if (is.null(checkpoint)) target - fit$iterations else min(checkpoint_every, target - fit$iterations)
      lost$pieces <<- lost$pieces + 1L
      fit <- withCallingHandlers(run_piece(fit, size, tick), tavrin_worker_lost = function(w) {
        lost$chains <<- sort(union(lost$chains, w$lost))
        lost$warnings[[length(lost$warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
      if (!is.null(checkpoint)) write_checkpoint(fit, checkpoint)
    }
    fit
  })
}

# One warning for the chains lost with their workers in the pieces of a
# call: the warning of parallel_runs() itself when one piece lost any.
warn_lost <- function(lost) {
  if (!length(lost$warnings)) return(invisible())
  if (length(lost$warnings) == 1L) warning(lost$warnings[[1L]])
  else warning(lost_warning("chain", lost$chains, c(length(lost$warnings), lost$pieces),
                            unique(unlist(lapply(lost$warnings, `[[`, "reasons")))))
}

# `iterations` more iterations of every chain on the future plan, each on
# its own stream, and the fit with their draws and new states.
run_piece <- function(fit, iterations, tick) {
  kind <- chain_kind(fit)
  functions <- fit[kind$functions]
  pieces <- parallel_runs(fit$state, chain_piece, iterations = iterations, kind = kind$name, y = fit$y,
                          functions = functions, settings = kind$settings(fit), bar = tick,
                          seeds = lapply(fit$state, `[[`, "seed"), globals = user_globals(functions), what = "chain")
  fit$state <- lapply(pieces, `[[`, "state")
  fit$chains <- Map(rbind, fit$chains, lapply(pieces, `[[`, "draws"))
  fit$iterations <- fit$iterations + iterations
  fit$seconds <- vapply(fit$state, `[[`, numeric(1), "seconds")
  kind$summarise(fit)
}

# `iterations` iterations of one chain from its state, on the stream that
# .Random.seed holds: the draws, a row per iteration, and the new state with
# the stream where it stopped.  bar: NULL, or a progressor ticked every 1 %
# of the iterations.
chain_piece <- function(state, iterations, kind, y, functions, settings, bar) {
  started <- proc.time()[["elapsed"]]
  name <- kind
  kind <- chain_kind(name)
  chain <- kind$open(state, y, functions, settings)
  state <- chain$state
  draws <- draws_matrix(iterations, chain$columns, name)
  every <- max(1L, iterations %/% 100L)
  state <- kind$guard(chain, {
    state <- kind$begin(state, chain)
    for (k in seq_len(iterations)) {
      state <- kind$step(state, state$done + k, chain)
      draws[k, ] <- kind$draw(state)
      if (!is.null(bar) && (k %% every == 0L || k == iterations))
        bar(amount = if (k %% every == 0L) every else k %% every)
    }
    state
  })
  state <- kind$close(state)
  state$done <- state$done + iterations
  state$seed <- get(".Random.seed", envir = globalenv())
  state$seconds <- state$seconds + proc.time()[["elapsed"]] - started
  list(draws = draws, state = state)
}

# The warnings of the user's code in a chain of `name`, held rather than let
# through bare: each message once, when the chain's piece ends or fails,
# with where it first came (the function, the time, the iteration, the
# chain) and how often; signal() passes them on and forgets them.  A
# warning of the package's own passes.
held_warnings <- function(name, chain) {
  seen <- new.env(parent = emptyenv())
  seen$list <- list()
  keep <- function(w, ctx) {
    if (inherits(w, "tavrin_warning") || is.null(ctx$fn)) return()
    text <- conditionMessage(w)
    if (is.null(seen$list[[text]]))
      seen$list[[text]] <- list(count = 0L, where = sprintf("%s() at t = %d in iteration %d", ctx$fn, ctx$t, ctx$iteration))
    seen$list[[text]]$count <- seen$list[[text]]$count + 1L
    invokeRestart("muffleWarning")
  }
  signal <- function() {
    held <- seen$list
    seen$list <- list()
    for (text in names(held))
      warn("tavrin_filter_warning", "%s(): %s warned%s: %s (chain %d)", name, held[[text]]$where,
           if (held[[text]]$count > 1L) sprintf(", and %s more in this call", counted(held[[text]]$count - 1L, "time"))
           else "", text, chain)
  }
  list(keep = keep, signal = signal)
}

# The count of iterations a chain has done after `iterations` more on the
# `done` it has, refused when it does not fit in an integer.
check_total <- function(done, iterations) {
  if (iterations > max_count - done)
    fail("%s(): 'iterations' = %d more on the fit's %d makes %.0f; a chain counts at most %d iterations", who(),
         iterations, done, as.double(done) + iterations, max_count)
  done + iterations
}

# The matrix a chain of `name` writes its draws to, a row per iteration and
# a column per name; memory that runs out for it is an error that says what
# it needed.
draws_matrix <- function(iterations, names, name) {
  tryCatch(matrix(NA_real_, iterations, length(names), dimnames = list(NULL, names)), error = function(e) {
    if (!out_of_memory_error(e)) stop(e)
    stop(tavrin_error(sprintf(paste0("%s(): memory ran out for the draws of 'iterations' = %d (%s a chain): ",
                                     "run fewer, and continue the fit with %s(fit, iterations = )"),
                              name, iterations, bytes_text(8 * as.double(iterations) * length(names)), name),
                      parent = e, class = "tavrin_memory_error"))
  })
}

# The log-likelihoods of `runs` filters of n particles at theta (a named
# vector on the natural scale), run as particle_filter(runs = ) runs them:
# of a fit's model, data, filter settings and threads, or of a family
# `model` with those given in `...` (y, method, threshold, threads).  What
# the filters say of their weights' degeneracy is dropped: at a point away
# from the posterior, or at a small n tried on purpose, it says what the
# spread of the estimates shows; their other warnings pass.  `at` says
# where theta is in the messages ("the posterior mean (mu = 1)"); a failed
# filter's error keeps its classes, and is the parent.
logliks_at <- function(x, theta, runs, n = NULL, at = sprintf("theta = %s", theta_text(theta)), ...) {
  fit <- !is.function(x)
  filter <- if (fit) x[c("y", "model", "method", "threshold", "threads", "covariates")] else c(list(model = x), list(...))
  if (is.null(n)) n <- x$n
  if (is.null(filter$threshold)) filter$threshold <- 0.5
  point <- if (fit) chain_kind(x)$point(theta) else theta
  m <- tryCatch(outside(checked_model(filter$model(point))),
                error = function(e) fail("%s(): 'model' failed at %s: %s", who(), at, conditionMessage(e)))
  filters <- tryCatch(
    suppressWarnings(outside(particle_filter(filter$y, model = m, n = n, method = filter$method,
                                             threshold = filter$threshold, threads = filter$threads, runs = runs,
                                             covariates = filter$covariates$values,
                                             covariates_interp = c(filter$covariates$interp, "constant")[[1L]],
                                             progress = FALSE)), classes = "tavrin_degenerate"),
    error = function(e) stop(tavrin_error(
      sprintf("%s(): the particle filter at %s with n = %d failed: %s", who(), at, n, conditionMessage(e)), parent = e,
      class = if (inherits(e, "tavrin_error")) setdiff(class(e), c("tavrin_error", "error", "condition"))
              else "tavrin_run_error")))
  vapply(filters, `[[`, numeric(1), "loglik")
}
