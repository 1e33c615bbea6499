#' Maximum likelihood by iterated filtering (IF2)
#'
#' Finds the parameters of a state-space model that maximise its likelihood
#' by iterated filtering (IF2: Ionides, Nguyen, Atchadé, Stoev and King
#' 2015), as pomp's `mif2()` does: a bootstrap particle filter in which each
#' particle carries its own parameters, which take a small random walk at
#' each time and are resampled with their particle, so that the parameters
#' of the particles that explain the data go on. Each iteration filters the
#' data once, from the parameters the last one ended with, and the steps of
#' the walk shrink from one iteration to the next, so that the swarm of
#' parameters closes in on the maximum of the likelihood.
#'
#' @section The algorithm:
#' At iteration `m` the random walk of parameter `p` has the sd
#' `rw_sd[p] * cooling^((m - 1) / 50)`: `rw_sd` at the first iteration,
#' `cooling` times that at iteration 51, `cooling^2` at 101 (a geometric
#' schedule, as pomp's `cooling.fraction.50`). The sd stays the same over
#' the times of one iteration (pomp also lets it shrink within an
#' iteration; here it does not). At each time `t` of iteration `m` the
#' filter
#' \enumerate{
#'   \item moves each particle's parameters by a normal step of that sd, on
#'     the scale on which the parameter moves (see Bounded parameters):
#'     every parameter at `t = 1`, and at later times all but those named in
#'     `ivp`, which are perturbed at the first time only;
#'   \item calls `model(theta)` once, with the particles' parameters;
#'   \item moves the particles, by `init(n)` at `t = 1` and by
#'     `transition(x, t)` after, and weighs them by `log_density(y_t, x, t)`;
#'   \item resamples the particles with their parameters by `method`, at
#'     every time (the resampling of IF2; no threshold of the ESS).
#' }
#' The first iteration starts with every particle at `start`; each later one
#' with the parameters of the particles where the last one ended. The
#' estimate of an iteration is the mean of its final particles' parameters,
#' on their own scale, and its `loglik` the log-likelihood that its filter
#' estimated: that of a model whose parameters move, which lies below the
#' likelihood at the estimate as a rule (the more so the larger the steps).
#' [logLik()][logLik.tavrin_mif()] gives the likelihood at the estimates by
#' filters whose parameters stay put. When every particle's weight is 0 at
#' some time (the filter collapsed), the particles go on unresampled, the
#' iteration's `loglik` is `-Inf`, and the call warns, naming the chains and
#' iterations.
#'
#' @section The model:
#' `model` is the family `function(theta)` of models that [pmmh()] takes,
#' giving a model of [state_space_model()] or a list of its functions; here
#' `theta` is a named list with a vector of `n` values for each parameter,
#' one for each particle, in the particles' order. A model written with
#' `theta[["q"]]` (or `theta$q`) in arithmetic works for one value and for
#' one per particle alike: `x + rnorm(length(x), 0, sqrt(q))` moves each
#' particle with its own `q`, `dnorm(y_t, x, sqrt(r), log = TRUE)` weighs it
#' with its own `r`. Conditions (`if (theta$q > 0)`) and functions that take
#' one value only do not; `mif()` calls `model` once at `start` before it
#' runs, and says so when it fails there. The model's `proposal`, if any,
#' is not used. [logLik()][logLik.tavrin_mif()] calls `model` with one value
#' for each parameter.
#'
#' @section Bounded parameters:
#' A parameter with a finite `lower` or `upper` bound moves on an unbounded
#' scale: its log distance from the bound, `log(theta - lower)` or
#' `log(upper - theta)`, when it is bounded on one side, and its logit
#' `qlogis((theta - lower) / (upper - lower))` when on both; so every value
#' that reaches the model lies inside the bounds. `rw_sd` is the sd on that
#' scale: 0.05 moves a positive parameter by about 5 % a step. An unbounded
#' parameter moves on its own scale.
#'
#' @section Many starts and random numbers:
#' A matrix `start`, a row per start, runs one chain per row on the current
#' [future::plan()], each on its own L'Ecuyer-CMRG stream of random numbers
#' taken from the session's when the run starts: under the same
#' [set.seed()] the chains are the same on every plan, and a chain lost with
#' its worker is run again, with the same result. `mif(fit, iterations = k)`
#' continues every chain by `k` iterations from its swarm of parameters and
#' its stream: 20 iterations and then 30 more are the chains of one run of
#' 50. The steps of the random walks are drawn from \pkg{dqrng}'s generator
#' (Xoroshiro128+, whose normals cost a fraction of R's), which each
#' iteration seeds from the chain's stream: the chains stay a function of
#' [set.seed()] alone. The session's own dqrng generator keeps its kind
#' ([dqrng::dqRNGkind()]), and `dqset.seed()` after `mif()` gives what it
#' gave before; its stream goes on from a seed drawn from it when `mif()`
#' started, so a session that draws from dqrng without seeding it again gets
#' the same numbers after the same calls, but not those it would have drawn
#' without `mif()`.
#'
#' @section Checkpoints:
#' With `checkpoint = file`, the run saves the fit to `file` every
#' `checkpoint_every` iterations and at the end, as [pmmh()] does (through
#' a temporary file beside it, read back before it replaces the last
#' state). The same call started again with the file goes on from the state
#' it holds and gives the chains of a run that was never stopped; a file of
#' a run with other data, other code of `model`, another `start` or other
#' settings is refused, naming what differs. `mif(fit, iterations = )` goes
#' on saving to the fit's file. A checkpoint that cannot be saved stops the
#' run with an error of class `"tavrin_checkpoint_error"` whose `fit` is
#' the fit so far.
#'
#' @section Errors:
#' Bad arguments, bounds that leave `start` outside, and a `model` that
#' fails at `start` for parameters given as vectors stop before any chain
#' runs, naming them. An error inside the model's functions stops the run
#' with a message that names the function, the time, the iteration and the
#' chain, the original error being its `parent`.
#'
#' @param y the observations, as [particle_filter()] takes them; or a fit of
#'   `mif()` to continue.
#' @param model `function(theta)`: the model at the parameters `theta`, a
#'   named list of a vector of `n` values per parameter (see The model).
#' @param start the first parameters: a named numeric vector, or a matrix
#'   with a row per chain and a named column per parameter.
#' @param rw_sd the sd of each parameter's random walk per time at the first
#'   iteration, on the scale on which it moves (see Bounded parameters): a
#'   named vector of numbers from 0; a parameter it does not name, or names
#'   with 0, stays fixed.
#' @param n the number of particles.
#' @param iterations the number of iterations of each chain, or with a fit,
#'   of more iterations.
#' @param cooling the factor by which the sds shrink in 50 iterations: a
#'   number above 0 and at most 1 (1: they do not shrink).
#' @param lower,upper `NULL`, or named vectors of bounds of some of the
#'   parameters (the others unbounded); `start` must lie strictly inside.
#' @param ivp the names of the parameters perturbed at the first time only,
#'   such as those of the initial state.
#' @param method the resampling method: any name [resample()] takes.
#' @param progress `TRUE` for a progress bar over the iterations of all
#'   chains, through \pkg{progressr}; off by default when R is not
#'   interactive.
#' @param checkpoint `NULL`, or a file to save the run's state to (see
#'   Checkpoints); with a fit, by default the fit's own file.
#' @param checkpoint_every save the state every so many iterations; only
#'   with a `checkpoint`. With a fit, by default the fit's own (10 for a fit
#'   that saved to no file).
#' @param threads `NULL`, or for a family of [cpp_model()] (or a package's
#'   [cpp_model_family()] with the part `mif`) whose `init` and
#'   `transition` draw from the generator they are given, a number of
#'   threads: each iteration then runs on the parallel streams of
#'   [particle_filter()]'s `threads`, the walk of the parameters too, seeded
#'   from the chain's stream, giving the same chains for every number of
#'   threads. A C++ family without `threads` runs its iterations in C++ on
#'   R's generator, drawing what its R twin draws in the R loop.
#' @param ... not used: a fit continues with its own settings.
#' @return An object of class `"tavrin_mif"`, a list of
#'   \describe{
#'     \item{`chains`}{a list with a matrix per chain: a row per iteration,
#'       a column per parameter (named as `start`) with the iteration's
#'       estimate, then `loglik`, the iteration's filter's log-likelihood
#'       (biased: see The algorithm);}
#'     \item{`iterations`, `n`, `method`, `rw_sd`, `cooling`, `lower`,
#'       `upper`, `ivp`, `start`}{the settings, `iterations` the number done,
#'       `rw_sd`, `lower` and `upper` with a value for every parameter;}
#'     \item{`seconds`}{the time each chain ran;}
#'     \item{`checkpoint`, `checkpoint_every`}{the file the run saves to and
#'       how often; `NULL` without one;}
#'   }
#'   and what continuing needs: each chain's final swarm of parameters and
#'   stream, the data and the model. See [tavrin_mif] for `coef()`,
#'   `logLik()`, `print()`, `plot()` and `as.data.frame()`.
#' @references Ionides, E. L., Nguyen, D., Atchadé, Y., Stoev, S. and King,
#'   A. A. (2015). Inference for dynamic and latent variable models via
#'   iterated, perturbed Bayes maps. *PNAS* 112, 719-724.
#' @seealso [tavrin_mif] for the methods; [pmmh()] for the posterior of the
#'   parameters.
#' @examples
#' # The Nile's local-level model, its two variances by their logs
#' y <- as.numeric(Nile)
#' model <- function(theta) {
#'   q <- exp(theta[["log_q"]])  # a value per particle
#'   r <- exp(theta[["log_r"]])
#'   list(init = function(n) rnorm(n, 1120, 300),
#'        transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
#'        log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
#' }
#' start <- rbind(c(log_q = 5, log_r = 11), c(log_q = 9, log_r = 8))
#' set.seed(1)
#' fit <- mif(y, model, start, rw_sd = c(log_q = 0.05, log_r = 0.05), n = 200, iterations = 30)
#' fit
#' fit <- mif(fit, iterations = 20)   # 20 more
#' coef(fit)
#' logLik(fit, runs = 5)
#' plot(fit)
#' @export
mif <- function(y, ...) UseMethod("mif")

#' @rdname mif
#' @export
mif.default <- function(y, model, start, rw_sd, n = 1000, iterations = 100, cooling = 0.5, lower = NULL,
                        upper = NULL, ivp = character(), method = "systematic", progress = interactive(),
                        checkpoint = NULL, checkpoint_every = 10, threads = NULL, ...) {
  caller <- "mif"
  unknown_arguments(caller, ...)
  if (missing(start)) fail("mif(): 'start' is missing: the first parameters, a named vector or a matrix of a row per chain")
  if (missing(rw_sd)) fail("mif(): 'rw_sd' is missing: the sd of each parameter's random walk, a named vector")
  start <- check_start(start, if (is.matrix(start)) nrow(start) else 1L, caller, reserved = "loglik")
  names <- colnames(start)
  rw_sd <- check_rw_sd(rw_sd, names)
  ivp <- check_ivp(ivp, names)
  iterations <- check_count(iterations, "iterations", 1, caller)
  if (!(is.numeric(cooling) && length(cooling) == 1L && !is.na(cooling) && cooling > 0 && cooling <= 1))
    fail("mif(): 'cooling' must be a single number above 0 and at most 1, not %s",
         if (is.numeric(cooling) && length(cooling) == 1L) exact(cooling) else describe(cooling))
  settings <- filter_settings(n, method, 1, FALSE, NULL, caller)
  check_flag(progress, "progress", caller)
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every), caller,
                                       default = 10L)
  bounds <- parameter_bounds(lower, upper, names, caller)
  check_within(start, bounds, caller, "start")
  filter_data(y, caller)
  if (!is.function(model)) fail("mif(): 'model' must be a function of theta, not %s", describe(model))
  chains <- nrow(start)
  for (k in seq_len(chains)) check_family(model, start[k, ], settings$n, if (chains > 1L) sprintf("start[%d, ]", k) else "start")
  threads <- mif_threads(threads, model, start[1L, ])

  z <- to_unbounded(start, bounds)
  fit <- structure(list(
    chains = rep(list(matrix(numeric(0), 0L, length(names) + 1L, dimnames = list(NULL, c(names, "loglik")))), chains),
    iterations = 0L, n = settings$n, method = settings$method, rw_sd = rw_sd, cooling = as.double(cooling),
    lower = bounds$lower, upper = bounds$upper, ivp = ivp, start = start, seconds = numeric(chains), y = y,
    model = model, state = NULL, checkpoint = NULL, checkpoint_every = NULL, threads = threads),
    class = "tavrin_mif")
  fit$fingerprint <- run_fingerprint(y, list(model = model), start, mif_settings(fit))
  # A checkpoint of this run goes on from where it stopped, on its own
  # streams, and the session's stream moves on as when a run starts.
  saved <- if (!is.null(checkpoint) && file.exists(checkpoint)) read_checkpoint(checkpoint, fit, caller = caller,
                                                                                  settings = mif_settings)
  seeds <- run_seeds(chains)
  if (!is.null(saved)) {
    saved[c("y", "model")] <- list(y, model)
    return(mif_advance(saved, iterations - saved$iterations, progress, checkpoint, checkpoint_every))
  }
  fit$state <- lapply(seq_len(chains), function(k) list(chain = k, swarm = NULL, z = z[k, ], seed = seeds[[k]],
                                                        done = 0L, seconds = 0))
  mif_advance(fit, iterations, progress, checkpoint, checkpoint_every)
}

# The settings of a mif() fit that its fingerprint holds.
mif_settings <- function(f) list(n = f$n, method = f$method, rw_sd = f$rw_sd, cooling = f$cooling, lower = f$lower,
                                 upper = f$upper, ivp = f$ivp, chains = length(f$chains))

#' @rdname mif
#' @export
mif.tavrin_mif <- function(y, iterations, progress = interactive(), checkpoint = y$checkpoint,
                           checkpoint_every = y$checkpoint_every, ...) {
  no_settings("mif", ...)
  if (missing(iterations)) fail("mif(): 'iterations' must be given: how many more iterations to run")
  iterations <- check_count(iterations, "iterations", 1, "mif")
  check_flag(progress, "progress", "mif")
  if (!is.null(checkpoint) && is.null(checkpoint_every)) checkpoint_every <- 10L
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every), "mif",
                                       default = if (is.null(y$checkpoint_every)) 10L else y$checkpoint_every)
  fit <- y
  target <- check_total(fit$iterations, iterations, "mif")
  saved <- if (!is.null(checkpoint) && file.exists(checkpoint))
    read_checkpoint(checkpoint, fit, caller = "mif", settings = mif_settings)
  if (!is.null(saved) && saved$iterations > fit$iterations) {
    saved[c("y", "model")] <- fit[c("y", "model")]
    fit <- saved
  }
  mif_advance(fit, target - fit$iterations, progress, checkpoint, checkpoint_every)
}

# rw_sd as a vector of one sd per parameter, in the order of `names`, 0 for
# those it does not name.
check_rw_sd <- function(rw_sd, names) {
  if (!is.numeric(rw_sd) || is.object(rw_sd) || !length(rw_sd) || is.null(names(rw_sd)) || !all(nzchar(names(rw_sd))) ||
      anyDuplicated(names(rw_sd)))
    fail("mif(): 'rw_sd' must be a named numeric vector of sds, one per parameter that moves, not %s",
         if (is.numeric(rw_sd) && length(rw_sd) && is.null(names(rw_sd))) "one without names" else describe(rw_sd))
  unknown <- setdiff(names(rw_sd), names)
  if (length(unknown))
    not_parameters("mif", "rw_sd", unknown, names)
  bad <- which(!is.finite(rw_sd) | rw_sd < 0)
  if (length(bad))
    fail("mif(): 'rw_sd' has %s for '%s'; expected a finite sd from 0", format(rw_sd[[bad[[1L]]]]), names(rw_sd)[[bad[[1L]]]])
  out <- stats::setNames(numeric(length(names)), names)
  out[names(rw_sd)] <- as.double(rw_sd)
  out
}

check_ivp <- function(ivp, names) {
  if (!is.character(ivp) || anyNA(ivp))
    fail("mif(): 'ivp' must be the names of parameters perturbed at the first time only, not %s", describe(ivp))
  unknown <- setdiff(ivp, names)
  if (length(unknown))
    not_parameters("mif", "ivp", unknown, names)
  unique(ivp)
}

# The family at `theta` (one start, named) given as it is in the chains: a
# vector of n values per parameter.  An error or what is not a model of the
# bootstrap filter stops, naming `what` (start, start[2, ]).
check_family <- function(model, theta, n, what) {
  values <- lapply(as.list(theta), rep.int, n)
  m <- tryCatch(model(values), error = function(e)
    fail(paste0("mif(): 'model' failed at %s with theta's parameters as vectors of %d values, one per particle: %s%s. ",
                "Write it for vectors: theta[[\"q\"]] in arithmetic works for one value and for one per particle"),
         what, n, conditionMessage(e), unnamed_hint(model, names(theta), "start")))
  if (!is.null(fault <- model_fault(m)))
    fail("mif(): 'model' must give the functions particle_filter() takes; model(%s) %s", what, fault)
  if (!is.function(m[["transition"]]))
    fail("mif(): model(%s) gave no 'transition'; mif() moves the particles by it (a proposal is not used)", what)
  invisible(m)
}

# The fit with `iterations` more iterations of every chain (advance_chains()),
# and a warning naming the chains and iterations whose filter collapsed.
mif_advance <- function(fit, iterations, progress, checkpoint = NULL, checkpoint_every = NULL) {
  dqrng_before <- dqrng_found()
  on.exit(dqrng_resume(dqrng_before), add = TRUE)
  first <- fit$iterations + 1L
  fit <- advance_chains(fit, iterations, progress, checkpoint, checkpoint_every, mif_piece, "mif")
  if (fit$iterations < first) return(fit)
  collapsed <- lapply(fit$chains, function(d) which(d[first:fit$iterations, "loglik"] == -Inf) + first - 1L)
  bad <- which(lengths(collapsed) > 0L)
  if (length(bad))
    warn("tavrin_collapse", paste0("mif(): the filter collapsed (every particle's weight 0 at some time) in %s of chain%s ",
                                   "%s, first at iteration %d of chain %d; their loglik is -Inf"),
         counted(sum(lengths(collapsed)), "iteration"), if (length(bad) == 1L) "" else "s",
         paste(bad, collapse = ", "), collapsed[[bad[[1L]]]][[1L]], bad[[1L]])
  fit
}

# `iterations` more iterations of every chain, each on its own stream.
mif_piece <- function(fit, iterations, tick) {
  names <- colnames(fit$start)
  moves <- fit$rw_sd > 0
  settings <- list(n = fit$n, code = match(fit$method, resample_methods), rw_sd = fit$rw_sd,
                   cooling = fit$cooling, bounds = list(lower = fit$lower, upper = fit$upper),
                   first = which(moves), later = which(moves & !(names %in% fit$ivp)), threads = fit$threads)
  pieces <- parallel_runs(fit$state, mif_chain, iterations = iterations, y = fit$y, model = fit$model,
                          settings = settings, bar = tick, seeds = lapply(fit$state, `[[`, "seed"),
                          globals = user_globals(list(fit$model)), what = "chain", caller = "mif")
  fit$state <- lapply(pieces, `[[`, "state")
  fit$chains <- Map(rbind, fit$chains, lapply(pieces, `[[`, "draws"))
  fit$iterations <- fit$iterations + iterations
  fit$seconds <- vapply(fit$state, `[[`, numeric(1), "seconds")
  fit
}

# `iterations` iterations of one chain from its state, on the stream that
# .Random.seed holds: the estimates and loglik, a row per iteration, and the
# new state with its swarm (the particles' parameters on the unbounded
# scale, an n-row matrix) and its stream.  The user's code runs with the
# chain's context (the function, the time and the iteration).
mif_chain <- function(state, iterations, y, model, settings, bar) {
  started <- proc.time()[["elapsed"]]
  data <- filter_data(y)
  n <- settings$n
  z <- state$swarm
  if (is.null(z)) z <- matrix(state$z, n, length(state$z), byrow = TRUE, dimnames = list(NULL, names(state$z)))
  # Plain vectors: a column of a one-row matrix keeps its name, which would
  # reach the model as theta$q's own name.
  z <- stats::setNames(lapply(seq_len(ncol(z)), function(j) as.vector(z[, j])), colnames(z))
  draws <- draws_matrix(iterations, c(names(z), "loglik"), "mif")
  ctx <- user_context("mif")
  every <- max(1L, iterations %/% 100L)
  held <- held_warnings("mif", state$chain)
  dqrng::dqRNGkind(walk_kind)
  withCallingHandlers(with_context(ctx, for (k in seq_len(iterations)) {
    ctx$iteration <- state$done + k
    out <- mif_iteration(z, ctx$iteration, data, model, settings, ctx)
    z <- out$z
    draws[k, ] <- c(out$estimate, out$loglik)
    if (!is.null(bar) && (k %% every == 0L || k == iterations)) bar(amount = if (k %% every == 0L) every else k %% every)
  }), warning = function(w) held$keep(w, ctx), error = function(e) {
    held$signal()  # before the error, which ends what a future relays
    bounds_hint(e, settings)
  })
  held$signal()
  state$swarm <- do.call(cbind, z)
  state$done <- state$done + iterations
  state$seed <- get(".Random.seed", envir = globalenv())
  state$seconds <- state$seconds + proc.time()[["elapsed"]] - started
  list(draws = draws, state = state)
}

# The warnings of the user's code in a chain of mif(), held rather than let
# through bare: each message once, when the chain's piece ends or fails,
# with where it first came (the function, the time, the iteration, the
# chain) and how often; signal() passes them on and forgets them.  A warning of the package's own passes.
held_warnings <- function(caller, chain) {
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
      warn("tavrin_filter_warning", "%s(): %s warned%s: %s (chain %d)", caller, held[[text]]$where,
           if (held[[text]]$count > 1L) sprintf(", and %s more in this call", counted(held[[text]]$count - 1L, "time"))
           else "", text, chain)
  }
  list(keep = keep, signal = signal)
}

# An error of a chain of mif() for particles or log-densities that are not
# numbers, most often a parameter that moved out of its range, re-signalled
# with a hint at the bounds of the parameters that move without any.
bounds_hint <- function(e, settings) {
  if (!inherits(e, "tavrin_error") || !grepl("returned (NaN|NA|[+-]Inf) at t =", conditionMessage(e))) return()
  bounds <- settings$bounds
  free <- names(settings$rw_sd)[settings$rw_sd > 0 & bounds$lower == -Inf & bounds$upper == Inf]
  if (!length(free)) return()
  stop(tavrin_error(sprintf("%s; a parameter may have left its range: %s move%s without bounds, which 'lower' and 'upper' give",
                            conditionMessage(e), paste(free, collapse = ", "), if (length(free) == 1L) "s" else ""),
                    parent = e$parent, class = setdiff(class(e), c("tavrin_error", "error", "condition"))))
}

# The steps of the random walks are drawn from dqrng's generator, whose
# normals cost a fraction of R's (its ziggurat against R's inversion): they
# are most of what an iteration draws beyond the model's own draws
# (bench/mif.R).  It is seeded at each iteration from the chain's stream, so
# that the chain stays a function of the session's seed alone, on every plan.
walk_kind <- "Xoroshiro128+"

# dqrng's generator as the session had it: its kind and a seed drawn from its
# stream.  dqrng gives no way to read either, so the kind is told by the
# draws each kind gives from one seed, and resuming reseeds the stream
# with the drawn seed: after mif() the session's dqrng has its own kind and a
# state that its state before mif() determines, whatever the chains drew.
dqrng_kinds <- c("Xoroshiro128+", "Xoshiro256+", "pcg64", "Threefry")
dqrng_found <- function() {
  seed <- as.integer(floor(dqrng::dqrunif(2L) * 2147483647))
  probe <- c(1907L, 5381L)
  dqrng::dqset.seed(probe)
  mark <- dqrng::dqrunif(2L)
  for (kind in dqrng_kinds) {
    dqrng::dqRNGkind(kind)
    dqrng::dqset.seed(probe)
    if (identical(dqrng::dqrunif(2L), mark)) return(list(kind = kind, seed = seed))
  }
  list(kind = walk_kind, seed = seed)
}
dqrng_resume <- function(found) {
  dqrng::dqRNGkind(found$kind)
  dqrng::dqset.seed(found$seed)
}
walk_seed <- function() as.integer(floor(stats::runif(2L) * 2147483647))

# Iteration m of IF2 from the swarm z (a named list of the particles' values
# of each parameter, on the unbounded scale): the perturbed bootstrap
# filter, which resamples the particles and their parameters at every time.
# Gives the final swarm, its mean on the parameters' own scale and the
# filter's log-likelihood.
mif_iteration <- function(z, m, data, model, settings, ctx) {
  if (inherits(model, "tavrin_cpp_family")) return(cpp_mif_iteration(z, m, data, model, settings, ctx))
  n <- settings$n
  sd <- settings$rw_sd * settings$cooling^((m - 1) / 50)
  bounds <- settings$bounds
  bounded <- is_bounded(bounds)
  log_n <- log(n)
  loglik <- 0
  x <- NULL
  cols <- NULL
  dqrng::dqset.seed(walk_seed())
  step <- dqrng::dqrnorm
  for (t in seq_len(data$nT)) {
    ctx$t <- t
    y_t <- if (data$rows) data$y[t, ] else data$y[[t]]
    for (j in if (t == 1L) settings$first else settings$later) z[[j]] <- z[[j]] + sd[[j]] * step(n)
    theta <- if (bounded) to_bounded(z, bounds) else z
    ctx$fn <- "model"
    mod <- model(theta)
    if (!is.null(fault <- model_fault(mod))) stop(paste("it", fault), call. = FALSE)
    if (t == 1L) {
      ctx$fn <- "init"
      x <- check_particles(mod[["init"]](n), n, NA, "init returned", t)
      cols <- if (is.matrix(x)) ncol(x)
    } else {
      ctx$fn <- "transition"
      x <- mod[["transition"]](x, t)
      ctx$fn <- NULL
      if (!(is.double(x) && length(x) == n && is.null(attributes(x)) && is.null(cols) && is.finite(sum(x))))
        x <- check_particles(x, n, cols, "transition returned", t)
    }
    ctx$fn <- "log_density"
    g <- mod[["log_density"]](y_t, x, t)
    ctx$fn <- NULL
    if (!(is.double(g) && length(g) == n && is.null(attributes(g)) && !is.na(hi <- max(g)) && hi < Inf))
      g <- check_log_density(g, n, "log_density returned", t)
    top_k <- which.max(g)
    top <- g[[top_k]]
    if (top == -Inf) {  # collapsed: the particles go on as they are
      loglik <- -Inf
      next
    }
    W <- normalised_weights(g, TRUE, n)
    loglik <- loglik + top - log(W[[top_k]]) + log(sum(W)) - log_n
    ids <- draw_ids(W, n, settings$code, "mif", t)
    x <- if (is.null(cols)) x[ids] else x[ids, , drop = FALSE]
    for (j in seq_along(z)) z[[j]] <- z[[j]][ids]
  }
  list(z = z, estimate = vapply(if (bounded) to_bounded(z, bounds) else z, mean, numeric(1)), loglik = loglik)
}
