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
#' @param times `NULL`, or the name of the column of a data frame or matrix
#'   `y` that holds the times, as in [particle_filter()].
#' @param threads `NULL`, or for a family of [cpp_model()] (or a package's
#'   [cpp_model_family()] with the part `mif`) whose `init` and
#'   `transition` draw from the generator they are given, a number of
#'   threads: each iteration then runs on the parallel streams of
#'   [particle_filter()]'s `threads`, the walk of the parameters too, seeded
#'   from the chain's stream, giving the same chains for every number of
#'   threads. A C++ family without `threads` runs its iterations in C++ on
#'   R's generator, drawing what its R twin draws in the R loop.
#' @param covariates,covariates_interp `NULL`, or covariates as
#'   [particle_filter()] takes them: the parts of the model that `model`
#'   gives at each time take the row of that time through their argument
#'   `covar`, the same for every particle; a class of [cpp_model()] reads
#'   them as its header describes. Kept in the fit's settings, for a
#'   continuation and `logLik()`.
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
#'     \item{`settings`}{the settings as one list, which a checkpoint's
#'       fingerprint holds;}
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
                         checkpoint = NULL, checkpoint_every = 10, threads = NULL, times = NULL,
                         covariates = NULL, covariates_interp = "constant", ...) {
  enter("mif")
  unknown_arguments("mif", ...)
  if (missing(start)) fail("mif(): 'start' is missing: the first parameters, a named vector or a matrix of a row per chain")
  if (missing(rw_sd)) fail("mif(): 'rw_sd' is missing: the sd of each parameter's random walk, a named vector")
  start <- check_start(start, if (is.matrix(start)) nrow(start) else 1L, reserved = "loglik")
  names <- colnames(start)
  rw_sd <- check_rw_sd(rw_sd, names)
  ivp <- check_ivp(ivp, names)
  iterations <- check_count(iterations, "iterations", 1)
  if (!(is.numeric(cooling) && length(cooling) == 1L && !is.na(cooling) && cooling > 0 && cooling <= 1))
    fail("mif(): 'cooling' must be a single number above 0 and at most 1, not %s",
         if (is.numeric(cooling) && length(cooling) == 1L) exact(cooling) else describe(cooling))
  filter <- filter_settings(n, method, 1, FALSE, NULL, who())
  check_flag(progress, "progress")
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every), default = 10L)
  bounds <- parameter_bounds(lower, upper, names)
  check_within(start, bounds, "start")
  data <- filter_data(y, who(), times)
  if (!is.function(model)) fail("mif(): 'model' must be a function of theta, not %s", describe(model))
  chains <- nrow(start)
  for (k in seq_len(chains))
    m <- check_family(model, start[k, ], filter$n, if (chains > 1L) sprintf("start[%d, ]", k) else "start")
  # What a C++ family's class reads its point's model says; the covariates
  # reach it in the iteration in C++, the part mif.
  compiled <- TRUE
  if (!is.null(covariates) && inherits(model, "tavrin_cpp_family")) {
    m <- model(start[chains, ])
    if (is.null(cpp_parts(attr(model, "tavrin_cpp"))$mif) || (is.list(data$y) && !data$rows))
      compiled <- "mif() does not run here: the family's parts have no mif, or the observations are a list"
  }
  covariates <- chain_covariates(covariates, covariates_interp, m, data, "mif", compiled)

  z <- to_unbounded(start, bounds)
  settings <- list(n = filter$n, method = filter$method, rw_sd = rw_sd, cooling = as.double(cooling),
                   lower = bounds$lower, upper = bounds$upper, ivp = ivp, chains = chains,
                   threads = mif_threads(threads, model, start[1L, ]))
  if (!is.null(covariates)) settings$covariates <- covariates
  settings$times <- times
  fit <- new_fit("mif", settings,
                 chains = rep(list(matrix(numeric(0), 0L, length(names) + 1L, dimnames = list(NULL, c(names, "loglik")))),
                              chains),
                 fields = list(start = start, seconds = numeric(chains), y = y, model = model))
  start_chains(fit, function(k) list(chain = k, swarm = NULL, z = z[k, ]), iterations, progress, checkpoint,
               checkpoint_every)
}

#' @rdname mif
#' @export
mif.tavrin_mif <- continue_fit

check_ivp <- function(ivp, names) {
  if (!is.character(ivp) || anyNA(ivp))
    fail("mif(): 'ivp' must be the names of parameters perturbed at the first time only, not %s", describe(ivp))
  unknown <- setdiff(ivp, names)
  if (length(unknown)) not_parameters("ivp", unknown, names)
  unique(ivp)
}

# The family at `theta` (one start, named) given as it is in the chains: a
# vector of n values per parameter.  An error or what is not a model of the
# bootstrap filter stops, naming `what` (start, start[2, ]).
check_family <- function(model, theta, n, what) {
  values <- lapply(as.list(theta), rep.int, n)
  m <- tryCatch(outside(model(values)), error = function(e)
    fail(paste0("mif(): 'model' failed at %s with theta's parameters as vectors of %d values, one per particle: %s%s. ",
                "Write it for vectors: theta[[\"q\"]] in arithmetic works for one value and for one per particle"),
         what, n, conditionMessage(e), unnamed_hint(model, names(theta), "start")))
  if (!is.null(fault <- model_fault(m)))
    fail("mif(): 'model' must give the functions particle_filter() takes; model(%s) %s", what, fault)
  if (!is.function(m[["transition"]]))
    fail("mif(): model(%s) gave no 'transition'; mif() moves the particles by it (a proposal is not used)", what)
  invisible(m)
}

# The chains of mif(): a state per chain of its swarm, the particles'
# parameters on the unbounded scale (an n-row matrix between pieces, NULL
# before the first, when every particle is at the start z).  dqrng's
# generator, on which the walks draw, is left to the session as it had it.
mif_kind <- function() list(
  name = "mif", functions = "model", every = 10L, point = as.list,
  settings = function(fit) {
    s <- fit$settings
    moves <- s$rw_sd > 0
    list(n = s$n, code = match(s$method, resample_methods), rw_sd = s$rw_sd, cooling = s$cooling,
         bounds = list(lower = s$lower, upper = s$upper), first = which(moves),
         later = which(moves & !(names(s$rw_sd) %in% s$ivp)), threads = s$threads, covariates = s$covariates,
         times = s$times)
  },
  open = function(state, y, functions, settings) {
    z <- state$swarm
    if (is.null(z)) z <- matrix(state$z, settings$n, length(state$z), byrow = TRUE, dimnames = list(NULL, names(state$z)))
    # Plain vectors: a column of a one-row matrix keeps its name, which would
    # reach the model as theta$q's own name.
    state$particles <- stats::setNames(lapply(seq_len(ncol(z)), function(j) as.vector(z[, j])), colnames(z))
    list(state = state, columns = c(names(state$particles), "loglik"),
         data = chain_data(y, settings$covariates, "mif", settings$times), model = functions$model,
         settings = settings, ctx = user_context("mif"), held = held_warnings("mif", state$chain))
  },
  guard = function(chain, expr) {
    dqrng::dqRNGkind(walk_kind)
    out <- withCallingHandlers(with_context(chain$ctx, expr), warning = function(w) chain$held$keep(w, chain$ctx),
                               error = function(e) {
                                 chain$held$signal()  # before the error, which ends what a future relays
                                 bounds_hint(e, chain$settings)
                               })
    chain$held$signal()
    out
  },
  begin = function(state, chain) state,
  step = function(state, i, chain) {
    chain$ctx$iteration <- i
    out <- mif_iteration(state$particles, i, chain$data, chain$model, chain$settings, chain$ctx)
    state$particles <- out$z
    state$draw <- c(out$estimate, out$loglik)
    state
  },
  draw = function(state) state$draw,
  close = function(state) {
    state$swarm <- do.call(cbind, state$particles)
    state[c("particles", "draw")] <- NULL
    state
  },
  summarise = function(fit) fit,
  hold = function() {
    before <- dqrng_found()
    function() dqrng_resume(before)
  },
  report = function(before, fit) {
    first <- before$iterations + 1L
    collapsed <- lapply(fit$chains, function(d) which(d[first:fit$iterations, "loglik"] == -Inf) + first - 1L)
    bad <- which(lengths(collapsed) > 0L)
    if (length(bad))
      warn("tavrin_collapse", paste0("mif(): the filter collapsed (every particle's weight 0 at some time) in %s of chain%s ",
                                     "%s, first at iteration %d of chain %d; their loglik is -Inf"),
           counted(sum(lengths(collapsed)), "iteration"), if (length(bad) == 1L) "" else "s",
           paste(bad, collapse = ", "), collapsed[[bad[[1L]]]][[1L]], bad[[1L]])
  })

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
# of each parameter, on the unbounded scale): smc() with the parameters'
# walk, resampling at every time, which gives the final swarm and the
# filter's log-likelihood; the estimate is the swarm's mean on the
# parameters' own scale.
mif_iteration <- function(z, m, data, model, settings, ctx) {
  if (inherits(model, "tavrin_cpp_family")) return(cpp_mif_iteration(z, m, data, model, settings, ctx))
  dqrng::dqset.seed(walk_seed())
  model <- with_covariate_family(model, data$covar, data$time)
  walk <- list(z = z, sd = settings$rw_sd * settings$cooling^((m - 1) / 50), first = settings$first,
               later = settings$later, bounds = settings$bounds)
  out <- smc(data, model, list(n = settings$n, code = settings$code, walk = walk, always = TRUE, lean = TRUE,
                               go_on = TRUE), ctx, nested = TRUE)
  bounds <- settings$bounds
  list(z = out$z, estimate = vapply(if (is_bounded(bounds)) to_bounded(out$z, bounds) else out$z, mean, numeric(1)),
       loglik = out$loglik)
}
