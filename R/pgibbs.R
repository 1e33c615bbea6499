#' Particle Gibbs with ancestor sampling
#'
#' Samples the joint posterior of a state-space model's parameters and its
#' path of states by particle Gibbs (Andrieu, Doucet and Holenstein 2010):
#' each iteration runs a conditional particle filter that holds the current
#' path, draws a new path from it, and then draws new parameters given that
#' path. With ancestor sampling (Lindsten, Jordan and Schön 2014) the
#' reference path takes a new ancestor at every time, so that its early
#' states move too and a few particles suffice.
#'
#' @section The sweep:
#' Iteration \eqn{i} at parameters \eqn{\theta} and path \eqn{x^*}{x*}:
#' \enumerate{
#'   \item the conditional filter of `model(theta)` with `n` particles, one
#'     of which is \eqn{x^*}{x*} at every time, resampling at every time:
#'     the reference's parent at \eqn{t - 1} is itself, or with
#'     `ancestor_sampling` a draw with weight
#'     \eqn{\propto W_{t-1}(j) f(x^*_t | x_{t-1}(j))}{W[t-1](j) f(x*[t] | x[t-1](j))}
#'     from the model's `log_transition`; the other \eqn{n - 1} parents are
#'     drawn by `method` given that one of its \eqn{n} draws is the
#'     reference's parent (independent of it for `"multinomial"`; for the
#'     others the rest of one systematic comb, of the strata, or of the
#'     residual copies and remainder, as Chopin and Singh 2015 give them),
#'     so that the sweep leaves the posterior invariant for every method;
#'   \item the new path: one particle at the last time drawn by its weight
#'     and traced back through its parents;
#'   \item the new parameters, `update(theta, x, y)`.
#' }
#' The first path is that of one filter of `n` particles at `start`. The
#' chain's stationary law is the posterior for any `n` from 2, whatever
#' `update` does as long as it leaves the conditional posterior of
#' \eqn{\theta} given the path invariant: an exact (conjugate) draw, or a
#' Metropolis-Hastings step such as those of [mh_update()].
#'
#' @section Chains, continuation, checkpoints:
#' As in [pmmh()]: each chain draws from its own stream, seeded from the
#' session's, and runs on the \pkg{future} plan, with the same draws on
#' every plan; `pgibbs(fit, iterations = )` goes on exactly where the fit
#' stopped; with a `checkpoint` file the run saves its state every
#' `checkpoint_every` iterations, and a run started again on that file goes
#' on from it to the draws of a run that was never stopped.
#'
#' @param y the observations, as [particle_filter()] takes them; or a fit of
#'   `pgibbs()` to continue.
#' @param model the model's family, `function(theta)` of a named vector
#'   giving a model of [state_space_model()] (or a list of its functions),
#'   as [pmmh()] takes it; with `ancestor_sampling` it needs a
#'   `log_transition`. A family of [cpp_model()] (or a package's, with the
#'   part `conditional`) runs each conditional filter whole in its compiled
#'   code, drawing from R's generator what its R twin draws, so that its
#'   chains are the twin's under one [set.seed()]; with observations as a
#'   list, or resampling by a method other than multinomial, it runs through
#'   its R functions.
#' @param update `function(theta, x, y)`: the next parameters, a named
#'   vector of the names of `start`, drawn from a kernel that leaves the
#'   posterior of `theta` given the path `x` and the data `y` invariant.
#'   `x` is the path: a vector of the `T` states for a scalar state, a
#'   `T x d` matrix for one of `d` components. See [mh_update()] for a
#'   random-walk kernel.
#' @param start the first parameters: a named vector, or a matrix with a row
#'   per chain.
#' @param n the number of particles, from 2.
#' @param iterations the number of iterations (sweeps) of each chain.
#' @param chains the number of chains (by default the rows of a matrix
#'   `start`).
#' @param warmup the iterations at the start of each chain that the summaries
#'   and [paths()] leave out.
#' @param ancestor_sampling whether the reference draws its ancestors (see
#'   The sweep); `FALSE` keeps its own, and needs no `log_transition`.
#' @param method the resampling of the conditional filter (and of the first
#'   filter), one of [resample_methods] or an abbreviation: see The sweep.
#' @param times `NULL`, or the name of the column of a data frame or matrix
#'   `y` that holds the times, as in [particle_filter()]; `update` is then
#'   given `y` with that column named `time`, where [particle_filter()] and
#'   [mh_update()] find the times without `times` (or without it, where
#'   `y` has an observation named `time`).
#' @param threads `NULL`, the filters drawing from the chain's stream of
#'   R's generator; or, for a family of [cpp_model()] whose `init` and
#'   `transition` draw from the generator they are given, with `method`
#'   multinomial, the number of
#'   threads on which the moves of each conditional filter run, in blocks on
#'   parallel streams seeded from the chain's stream, while the ancestors'
#'   draws, the resampling and the path stay on the chain's stream: the
#'   chains are the same for any count and on any plan. A family written in
#'   R takes none, nor does one that runs through its R functions (see
#'   `model`).
#' @param progress `TRUE` for a progress bar over the iterations of all
#'   chains, through \pkg{progressr}.
#' @param checkpoint `NULL`, or a file to save the run's state to; with a
#'   fit, by default the fit's own file.
#' @param checkpoint_every save the state every so many iterations; only
#'   with a `checkpoint`.
#' @param covariates,covariates_interp `NULL`, or covariates as
#'   [particle_filter()] takes them, which the conditional filter's parts
#'   read through their argument `covar` (a class of [cpp_model()] through
#'   its constructor from the covariates, in the compiled conditional
#'   filter); kept in the fit's settings. An
#'   `update` with an argument `covar` is given their rows, a list of a
#'   named vector per time, as [mh_update()]'s is.
#' @param ... not used: a fit continues with its own settings.
#' @return An object of class `"tavrin_pgibbs"`, a list of `chains` (a
#'   matrix per chain, a row per iteration and a column per parameter), the
#'   settings (`n`, `warmup`, `ancestor_sampling`, `method`, `iterations`
#'   the number done, `start`), `seconds` (the time each chain ran),
#'   `checkpoint` and `checkpoint_every`, and what continuing needs. See [tavrin_pgibbs] for
#'   its methods, [paths()] for the sampled paths among them.
#' @references Andrieu, C., Doucet, A. and Holenstein, R. (2010). Particle
#'   Markov chain Monte Carlo methods. *Journal of the Royal Statistical
#'   Society B* 72, 269-342.
#'
#'   Chopin, N. and Singh, S. S. (2015). On particle Gibbs sampling.
#'   *Bernoulli* 21, 1855-1883.
#'
#'   Lindsten, F., Jordan, M. I. and Schön, T. B. (2014). Particle Gibbs
#'   with ancestor sampling. *Journal of Machine Learning Research* 15,
#'   2145-2184.
#' @seealso [mh_update()]; [pmmh()], which samples the parameters alone.
#' @examples
#' # The Nile's local level: variances q (state) and r (observation) with
#' # inverse-gamma priors IG(a, b), drawn exactly given the path
#' y <- as.numeric(Nile)
#' model <- function(theta) state_space_model(
#'   init = function(n) rnorm(n, 1120, 300),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(theta[["q"]])),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(theta[["r"]]), log = TRUE),
#'   log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(theta[["q"]]), log = TRUE))
#' a <- 2; b <- 1000
#' update <- function(theta, x, y) c(
#'   q = 1 / rgamma(1, a + (length(x) - 1) / 2, b + sum(diff(x)^2) / 2),
#'   r = 1 / rgamma(1, a + length(y) / 2, b + sum((y - x)^2) / 2))
#' set.seed(1)
#' fit <- pgibbs(y, model, update, c(q = 1500, r = 15000), n = 10, iterations = 200)
#' fit
#' smoothed <- paths(fit)          # 100 times x 100 draws after warmup
#' plot(y, col = "grey"); lines(rowMeans(smoothed))
#' @export
pgibbs <- function(y, ...) UseMethod("pgibbs")

#' @rdname pgibbs
#' @export
pgibbs.default <- function(y, model, update, start, n = 100, iterations = 1000, chains = 1,
                           warmup = iterations %/% 2, ancestor_sampling = TRUE, method = "multinomial",
                           threads = NULL, progress = interactive(), checkpoint = NULL, checkpoint_every = 100,
                           times = NULL, covariates = NULL, covariates_interp = "constant", ...) {
  enter("pgibbs")
  if (!missing(model) && inherits(model, "tavrin_pgibbs"))
    fail("pgibbs(): a fit continues on its own data, so pgibbs(fit, iterations = ) takes no 'y'; start a new run for other data")
  unknown_arguments("pgibbs", ...)
  warmup_default <- missing(warmup)
  iterations <- check_count(iterations, "iterations", 1)
  if (missing(chains) && is.matrix(start)) chains <- nrow(start)
  chains <- check_count(chains, "chains", 1)
  warmup <- check_count(warmup, "warmup", 0)
  start <- check_start(start, chains, reserved = character())
  n <- check_count(n, "n", 2)
  check_flag(ancestor_sampling, "ancestor_sampling")
  method <- resample_methods[[match_name(method, resample_methods, "method", "pgibbs")]]
  check_flag(progress, "progress")
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every), default = 100L)
  if (!is.function(model)) fail("pgibbs(): 'model' must be a function of theta, not %s", describe(model))
  if (!is.function(update)) fail("pgibbs(): 'update' must be a function(theta, x, y), not %s", describe(update))
  if (!takes_arguments(update, 3L))
    fail("pgibbs(): 'update' must take 3 arguments, as function(theta, x, y); it takes %s", arguments_text(update))
  for (k in seq_len(chains))
    m <- pgibbs_model_at(model, start[k, ], if (chains > 1L) sprintf("model(start[%d, ])", k) else "model(start)",
                         ancestor_sampling)
  threads <- pgibbs_threads(threads, m, y, times, method)
  data <- headed(filter_data(y, NULL, times))
  compiled <- if (inherits(model, "tavrin_cpp_family")) cpp_pgibbs_compiled(model, data, method) else TRUE
  covariates <- chain_covariates(covariates, covariates_interp, m, data, "pgibbs",
                                 compiled = compiled)

  settings <- list(n = n, warmup = warmup, chains = chains, ancestor_sampling = ancestor_sampling, method = method)
  if (!is.null(covariates)) settings$covariates <- covariates
  settings$times <- times
  settings$threads <- threads  # none where NULL, as fits of before threads have none
  params <- colnames(start)
  fit <- new_fit("pgibbs", settings,
                 chains = rep(list(matrix(numeric(0), 0L, length(params), dimnames = list(NULL, params))), chains),
                 fields = list(start = start, seconds = numeric(chains), y = y, model = model, update = update))
  start_chains(fit, function(k) list(chain = k, theta = start[k, ], x = NULL, paths = list()),
               iterations, progress, checkpoint, checkpoint_every, warmup_default)
}

#' @rdname pgibbs
#' @export
pgibbs.tavrin_pgibbs <- continue_fit

# What model gives at theta, checked as a model the conditional filter
# takes: no proposal (it moves the particles by the transition), and a
# log_transition for ancestor sampling.
pgibbs_model_at <- function(model, theta, what, ancestor_sampling) {
  m <- tryCatch(outside(model(theta)), error = function(e)
    fail("pgibbs(): 'model' failed in %s: %s%s", what, conditionMessage(e), unnamed_hint(model, names(theta))))
  if (!is.null(fault <- model_fault(m)))
    fail("pgibbs(): 'model' must give the functions particle_filter() takes; %s %s", what, fault)
  m <- as_model(m, "pgibbs", what)
  if (!is.null(m$proposal))
    fail("pgibbs(): %s has a proposal; the conditional filter moves the particles by the model's transition", what)
  if (ancestor_sampling && is.null(m$log_transition))
    fail(paste0("pgibbs(): ancestor sampling needs the model's 'log_transition', function(x_next, x, t), which %s ",
                "lacks; give it to state_space_model(log_transition = ), or set ancestor_sampling = FALSE"), what)
  m
}

# The chains of pgibbs(): a state per chain of its parameters theta, its
# path x (NULL until the first filter has run) and the paths kept after
# warmup.
pgibbs_kind <- function() list(
  name = "pgibbs", functions = c("model", "update"), every = 100L, point = identity,
  settings = function(fit) c(fit$settings[intersect(c("n", "warmup", "ancestor_sampling", "method", "threads"),
                                                    names(fit$settings))],
                             list(covariates = fit$settings$covariates, times = fit$settings$times)),
  open = function(state, y, functions, settings) {
    ctx <- user_context("pgibbs")
    filter <- filter_settings(settings$n, settings$method, 1, TRUE)
    filter[c("always", "lean", "trace")] <- list(TRUE, TRUE, TRUE)
    data <- chain_data(y, settings$covariates, "pgibbs", settings$times)
    update <- functions$update
    if (!is.null(data$covar) && takes_covar(update)) update <- function(theta, x, y)
      functions$update(theta, x, y, covar = data$covar)
    # update() finds the times in the column `time`, where mh_update() and
    # particle_filter() look for them, and not as one of the observations;
    # where `time` is one of the observations, it is given none.
    given <- y
    if (!is.null(settings$times)) {
      if ("time" %in% colnames(y)) given <- without_times(y, settings$times)
      else colnames(given)[colnames(given) == settings$times] <- "time"
    }
    list(state = state, columns = names(state$theta), y = given, data = data,
         model = with_covariate_family(functions$model, data$covar, data$time), update = update, settings = settings,
         filter = filter, ctx = ctx, held = held_warnings("pgibbs", state$chain))
  },
  guard = function(chain, expr) {
    ctx <- chain$ctx
    out <- withCallingHandlers(expr, warning = function(w) {
      if (identical(ctx$fn, "update") && !inherits(w, "tavrin_warning")) {
        warn("tavrin_filter_warning", "pgibbs(): update warned in iteration %d (chain %d): %s", ctx$iteration,
             chain$state$chain, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
      chain$held$keep(w, ctx)
    }, error = function(e) {
      chain$held$signal()
      stop(pgibbs_error(e, ctx))
    })
    chain$held$signal()
    out
  },
  begin = function(state, chain) {
    if (is.null(state$x)) state$x <- pgibbs_path(chain, state$theta, NULL, 0L)
    state
  },
  step = function(state, i, chain) {
    state$x <- pgibbs_path(chain, state$theta, state$x, i)
    state$theta <- pgibbs_update(chain, state$theta, state$x, i)
    if (i > chain$settings$warmup) state$paths[[length(state$paths) + 1L]] <- state$x
    state
  },
  draw = function(state) state$theta,
  close = function(state) state,
  summarise = function(fit) fit,
  hold = NULL,
  report = function(before, fit) invisible())

# An error in a chain of pgibbs(), with the user's function, the time and
# the iteration (the runs add the chain); the chain's own errors name all
# that already.
pgibbs_error <- function(e, ctx) {
  text <- conditionMessage(e)
  if (startsWith(text, "pgibbs(): ")) return(e)
  at <- if (ctx$iteration == 0L) sprintf("in the first filter at 'start' %s", theta_text(ctx$theta))
        else sprintf("in iteration %d", ctx$iteration)
  time <- if (is.na(ctx$t)) "" else sprintf(" at t = %d", ctx$t)
  class <- c(if (out_of_memory_error(e)) "tavrin_memory_error", "tavrin_run_error")
  if (inherits(e, "tavrin_error"))
    return(tavrin_error(sprintf("pgibbs(): %s %s", sub("^[a-z_]+\\(\\): ", "", text), at), parent = e, class = class))
  if (is.null(ctx$fn)) return(e)
  tavrin_error(sprintf("pgibbs(): %s() failed%s %s: %s", ctx$fn, time, at, text), parent = e, class = class)
}

# The path of one sweep at theta: the conditional filter holding `reference`
# (NULL: a plain filter, resampling by the method at every time, for the
# first path), then one path drawn from its final weights and traced back,
# shaped as update() takes it.
pgibbs_path <- function(chain, theta, reference, i) {
  ctx <- chain$ctx
  ctx$iteration <- i
  ctx$theta <- theta
  ctx$t <- NA_integer_
  m <- with_dt(in_user(ctx, "model", checked_model(chain$model(theta))), chain$data$time)
  if (!is.null(path <- cpp_pgibbs_path(chain, m, theta, reference, i))) return(path)
  settings <- chain$filter
  if (!is.null(reference))
    settings$reference <- list(x = reference, ancestors = chain$settings$ancestor_sampling,
                               log_transition = unclass(m)$log_transition)
  pf <- withCallingHandlers(smc(chain$data, m, settings, ctx, nested = TRUE),
                            tavrin_collapse = function(w) invokeRestart("muffleWarning"))
  if (is.null(pf$path)) pgibbs_collapse(reference, match(-Inf, pf$loglik_steps), i, theta)
  ctx$t <- NA_integer_
  pf$path
}

pgibbs_collapse <- function(reference, t, i, theta)
  fail(paste0("pgibbs(): the %s collapsed at t = %d %s: every particle's weight fell to 0, the reference path's too; ",
              "the path or theta gives the observation density 0"),
       if (is.null(reference)) "first filter" else "conditional filter", t,
       if (i == 0L) sprintf("at 'start' %s", theta_text(theta)) else where_text(i, theta))

# update(theta, x, y) checked: the names of theta, finite numbers.
pgibbs_update <- function(chain, theta, x, i) {
  ctx <- chain$ctx
  ctx$iteration <- i
  ctx$theta <- theta
  ctx$t <- NA_integer_
  new <- in_user(ctx, "update", chain$update(theta, x, chain$y))
  if (!is.numeric(new) || is.object(new) || !is.null(dim(new)) || !identical(names(new), names(theta)))
    fail("pgibbs(): 'update' gave %s %s; expected a numeric vector named %s, as 'start'", if (is.numeric(new) &&
         !is.null(names(new))) sprintf("one named %s", paste(names(new), collapse = ", ")) else describe(new),
         where_text(i, theta), paste(names(theta), collapse = ", "))
  bad <- which(!is.finite(new))
  if (length(bad))
    fail("pgibbs(): 'update' gave %s = %s %s; expected finite numbers", names(new)[[bad[[1L]]]],
         format(new[[bad[[1L]]]]), where_text(i, theta))
  stats::setNames(as.double(new), names(theta))
}

#' A random-walk Metropolis update of the parameters given the path
#'
#' Builds an `update` for [pgibbs()] where no exact draw of the parameters
#' given the path is at hand: `steps` random-walk Metropolis-Hastings steps
#' whose target is the complete-data posterior
#' \deqn{\log p(\theta) + \log p(x_1 | \theta) + \sum_{t=2}^T \log f(x_t | x_{t-1}, \theta)
#'   + \sum_{t=1}^T \log g(y_t | x_t, \theta)}{log p(theta) + log p(x[1]) +
#'   sum log f(x[t] | x[t-1]) + sum log g(y[t] | x[t])}
#' from the model's `log_init`, `log_transition` and `log_density`, which
#' leave the conditional posterior of the parameters invariant. The walk
#' moves bounded parameters on their unbounded scale (log, logit), with the
#' Jacobian in the acceptance, as [pmmh()] does.
#'
#' @param model the family `function(theta)` that [pgibbs()] takes; its
#'   models need `log_init`, `log_transition` and `log_density`.
#' @param log_prior `function(theta)`: the log prior density, `-Inf` outside
#'   its support.
#' @param rw_sd a named vector of the walk's sds from 0, on the unbounded
#'   scale; the parameters it does not name, or names with 0, stay fixed.
#' @param lower,upper `NULL`, or named vectors of bounds of the parameters
#'   they name, as in [pmmh()].
#' @param steps the number of steps at each call, from 1.
#' @return `function(theta, x, y, covar = NULL)`, an `update` for
#'   [pgibbs()], which gives it the covariates' rows as `covar` when it has
#'   any.
#' @seealso [pgibbs()].
#' @examples
#' model <- function(theta) state_space_model(
#'   init = function(n) rnorm(n, 1120, 300),
#'   transition = function(x, t) x + rnorm(length(x), 0, exp(theta[["log_q"]] / 2)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, exp(theta[["log_r"]] / 2), log = TRUE),
#'   log_transition = function(x_next, x, t) dnorm(x_next, x, exp(theta[["log_q"]] / 2), log = TRUE),
#'   log_init = function(x) dnorm(x, 1120, 300, log = TRUE))
#' log_prior <- function(theta) sum(dnorm(theta, c(7, 9.5), 1, log = TRUE))
#' update <- mh_update(model, log_prior, rw_sd = c(log_q = 0.3, log_r = 0.2))
#' set.seed(1)
#' fit <- pgibbs(as.numeric(Nile), model, update, c(log_q = 7, log_r = 9.5), n = 10, iterations = 100)
#' coef(fit)
#' @export
mh_update <- function(model, log_prior, rw_sd, lower = NULL, upper = NULL, steps = 1) {
  enter("mh_update")
  if (!is.function(model)) fail("mh_update(): 'model' must be a function of theta, not %s", describe(model))
  if (!is.function(log_prior)) fail("mh_update(): 'log_prior' must be a function of theta, not %s", describe(log_prior))
  if (missing(rw_sd)) fail("mh_update(): 'rw_sd' must be given: a named vector of the walk's sds")
  named <- unique(c(names(rw_sd), names(lower), names(upper)))
  rw_sd <- check_rw_sd(rw_sd, named)
  bounds <- parameter_bounds(lower, upper, named)
  steps <- check_count(steps, "steps", 1)
  force(model)
  force(log_prior)
  function(theta, x, y, covar = NULL) {
    unknown <- setdiff(named, names(theta))
    if (length(unknown))
      fail("mh_update(): 'rw_sd', 'lower' or 'upper' name %s, which theta lacks (it names %s)",
           paste0("'", unknown, "'", collapse = ", "), paste(names(theta), collapse = ", "))
    data <- filter_data(y, "mh_update")
    moving <- match(named[rw_sd > 0], names(theta))
    sd <- rw_sd[rw_sd > 0]
    b <- list(lower = stats::setNames(rep(-Inf, length(theta)), names(theta)),
              upper = stats::setNames(rep(Inf, length(theta)), names(theta)))
    b$lower[named] <- bounds$lower
    b$upper[named] <- bounds$upper
    bounded <- is_bounded(b)
    target <- function(theta) {
      lp <- log_prior(theta)
      if (!is.null(fault <- prior_fault(lp))) stop(paste("mh_update(): log_prior", fault), call. = FALSE)
      if (lp == -Inf) return(-Inf)
      lp + complete_loglik(with_dt(checked_model(model(theta)), data$time), x, data, covar)
    }
    z <- if (bounded) to_unbounded(theta, b) else theta
    current <- target(theta)
    for (s in seq_len(steps)) {
      proposed_z <- z
      proposed_z[moving] <- z[moving] + sd * stats::rnorm(length(moving))
      proposed <- theta  # a fixed parameter keeps its value exactly, not its round trip through z
      proposed[moving] <- if (bounded) to_bounded(proposed_z, b)[moving] else proposed_z[moving]
      inside <- !bounded || all(proposed > b$lower & proposed < b$upper)
      value <- if (inside) target(proposed) else -Inf
      jacobian <- if (bounded) log_jacobian(proposed_z, b) - log_jacobian(z, b) else 0
      if (value > -Inf && log(stats::runif(1L)) < value - current + jacobian) {
        theta <- proposed
        z <- proposed_z
        current <- value
      }
    }
    theta
  }
}

# log p(x_1) + sum log f(x_t | x_{t-1}) + sum log g(y_t | x_t) of the model
# m along the one path x (a vector, or a matrix of a row per time), each
# state given as one particle.
complete_loglik <- function(m, x, data, covar = NULL) {
  m <- checked_model(m)
  if (!is.null(covar)) m <- with_covariates(m, covar)
  for (part in c("log_init", "log_transition"))
    if (is.null(m[[part]]))
      fail("mh_update(): the model has no '%s', %s, which the complete-data density needs; give it to state_space_model()",
           part, model_parts[[part]])
  rows <- is.matrix(x)
  at <- if (rows) function(t) x[t, , drop = FALSE] else function(t) x[[t]]
  one <- function(v, what, t) {
    if (!(is.numeric(v) && length(v) == 1L) || is.na(v) || v == Inf)
      fail("mh_update(): %s gave %s at t = %d on the path; expected one log-density below +Inf", what, value_text(v), t)
    v
  }
  total <- one(m$log_init(at(1L)), "log_init", 1L)
  for (t in seq_len(data$nT)) {
    if (t > 1L) total <- total + one(m$log_transition(at(t), at(t - 1L), t), "log_transition", t)
    y_t <- if (data$rows) data$y[t, ] else data$y[[t]]
    total <- total + one(m$log_density(y_t, at(t), t), "log_density", t)
  }
  total
}
