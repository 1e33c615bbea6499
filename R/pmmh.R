#' Particle marginal Metropolis-Hastings
#'
#' Samples the posterior of a state-space model's parameters by a
#' Metropolis-Hastings chain whose likelihood is the estimate of
#' [particle_filter()] (Andrieu, Doucet and Holenstein 2010). The estimate is
#' unbiased for the likelihood, and the chain keeps the estimate of its
#' current point until it moves, so its stationary law is the exact posterior
#' for any number of particles `n`; more particles only make it mix faster.
#'
#' @section The chain:
#' Each iteration proposes \eqn{\theta' = \theta + \epsilon}{theta' = theta + e},
#' \eqn{\epsilon \sim N(0, \Sigma)}{e ~ N(0, Sigma)}, computes
#' `log_prior(theta')` and, where it is finite, runs `particle_filter()` on
#' `model(theta')`, and accepts \eqn{\theta'}{theta'} with probability
#' \eqn{\min(1, \hat p(y | \theta') p(\theta') / (\hat p(y | \theta) p(\theta)))}{min(1, p^(y | theta') p(theta') / (p^(y | theta) p(theta)))}.
#' A proposal outside the prior's support is rejected without a filter; one
#' whose filter collapses (every weight 0, `loglik = -Inf`) is rejected, and
#' counted in the fit. The current point's estimate
#' \eqn{\hat p(y | \theta)}{p^(y | theta)} is never computed again: the
#' chain carries it until it accepts a move.
#'
#' @section Bounded parameters:
#' A variance must stay above 0, an autoregressive coefficient inside
#' (-1, 1). Give such bounds as `lower` and `upper`, named vectors naming
#' the parameters they bound (the others are unbounded): `lower = c(q = 0)`,
#' `lower = c(phi = -1), upper = c(phi = 1)`. The chain then moves each
#' bounded parameter on an unbounded scale \eqn{z}{z}: \eqn{\log(	heta - a)}{log(theta - a)}
#' above a lower bound \eqn{a}{a} alone, \eqn{\log(b - 	heta)}{log(b - theta)} below an
#' upper bound \eqn{b}{b} alone, and \eqn{\mathrm{logit}((	heta - a) / (b - a))}{logit((theta - a) / (b - a))}
#' between both; the unbounded ones move as they are. `model` and
#' `log_prior` are called at \eqn{	heta}{theta} on the natural scale only,
#' always strictly inside the bounds, and the acceptance ratio has the log
#' Jacobian of \eqn{z 	o 	heta}{z -> theta} added, so that the posterior is
#' still `log_prior` times the likelihood on the natural scale: `log_prior`
#' is the prior density of \eqn{	heta}{theta} as it stands, with no
#' Jacobian of the user's own. The random walk, its `scale` or `rw_sd` and
#' its adaptation are on \eqn{z}{z}: a step of sd 0.1 on the log scale
#' moves a variance by about 10 %. The chains, `summary()`, `as.matrix()`
#' and the draws are on the natural scale. `start` is on the natural scale
#' and must lie strictly inside the bounds. A point whose
#' \eqn{	heta}{theta} rounds onto a bound (a logit above some 37) is
#' rejected without calling `model`.
#'
#' @section Adaptation:
#' \eqn{\Sigma}{Sigma} starts as `scale`. During the first `warmup`
#' iterations it adapts (Haario, Saksman and Tamminen 2001): after iteration
#' `i`, from \eqn{i = t_0 = \max(2, \min(100, \lfloor warmup / 2 \rfloor))}{i = t0 = max(2, min(100, warmup %/% 2))}
#' to `warmup`, once the chain has accepted at least as many moves as there
#' are parameters that move, it becomes \eqn{2.38^2 / d \, (C_i + 10^{-6} I)}{2.38^2 / d (C_i + 1e-6 I)}, where
#' \eqn{C_i}{C_i} is the covariance of the chain's points at iterations 1 to
#' `i` and \eqn{d}{d} the number of parameters, of those that move: a
#' parameter fixed by a variance of 0 stays out of \eqn{\Sigma}{Sigma}. After
#' `warmup` it stays fixed,
#' so the draws after warmup are a Markov chain with the posterior as its
#' stationary law; the warmup draws should be discarded, as `as.matrix()`,
#' `summary()` and `coda::as.mcmc.list()` do. The proposal depends only on
#' the iteration and the chain's past, so a run split in two (see
#' Continuing) is the same run. The default `scale`, \eqn{0.01 I}{0.01 I}
#' (steps of sd 0.1), suits parameters of order 1, such as log-variances;
#' give parameters of other orders a `scale` of their own.
#'
#' @section Choosing n:
#' The chain is exact for any `n`, but a noisy estimate makes it stick: an
#' overestimate at the current point is hard to leave. The number of
#' particles that minimises the computing time for a given precision makes
#' the standard deviation of `loglik` about 1 to 1.5 at a central point of
#' the posterior (Doucet, Pitt, Deligiannidis and Kohn 2015). [choose_n()]
#' finds that `n` at a guess of the posterior mean, with the sd's interval;
#' or measure it with `particle_filter(runs = )` (see the examples), and
#' scale `n` by about (sd / 1.2)^2, as the variance of `loglik` falls as
#' `1 / n`. `summary()` measures it again at the posterior mean, with its
#' interval.
#'
#' @section Chains and random numbers:
#' Every chain, also a single one, runs on its own L'Ecuyer-CMRG stream of
#' random numbers, taken from the session's stream when the run starts, and
#' the chains run on the current [future::plan()]: under the same
#' [set.seed()] they are the same on every plan, `sequential` (the default),
#' `multisession` or a cluster. A chain lost with its worker is run again,
#' with the same result. The functions `model` and `log_prior`, `y` and what
#' the functions look up beyond their arguments are sent to the workers.
#'
#' @section Continuing:
#' `pmmh(fit, iterations = k)` continues every chain of a fit by `k`
#' iterations, from its last point, its estimate there, its proposal and its
#' stream of random numbers, as `mcmc::metrop()` continues from its own
#' result: 1000 iterations and then 1000 more are the chains of one run of
#' 2000 iterations with the same `warmup`. The default `warmup`,
#' `iterations %/% 2`, follows the first call's `iterations`: 1000 and then
#' 1000 more have a warmup of 500, one run of 2000 a warmup of 1000 (give
#' the first call `warmup = 1000` to have the chains of that run). The settings
#' are the fit's own; `warmup` counts from the start of the chains, and may
#' be as long as or longer than a first run (which then gives no draws after
#' warmup yet). A fit continues on its own data: `pmmh(fit, y = )` is
#' refused.
#'
#' @section Checkpoints:
#' With `checkpoint = file`, the run saves the fit to `file` every
#' `checkpoint_every` iterations (and at the end), each time to a temporary
#' file beside it (`.run.rds.partial` for `run.rds`), which is read back
#' whole before it is renamed over the last one: a crash, or a full disk,
#' leaves the last state complete, and the next write replaces a temporary
#' that a crash left. The folder is tried for writing before the first
#' iteration. The same call started again with the file goes on from the
#' state it holds, whatever the session's seed, and gives the chains of a
#' run that was never stopped, leaving the session's random numbers where
#' that run leaves them; the file is an ordinary fit that [readRDS()] reads.
#' A fit keeps its file: `pmmh(fit, iterations = )` goes on saving to it
#' every `checkpoint_every` iterations as before (`checkpoint = NULL` stops
#' that), and goes on from the file when it holds more iterations than the
#' fit. A file written by a run with other data, other code of `model` or
#' `log_prior`, another `start` or other settings is refused, naming what
#' differs (and each setting's two values): the file holds a fingerprint of
#' these (of the functions' code, not of the values they look up
#' elsewhere).
#'
#' @section Errors:
#' A `start` outside the prior's support, a `model` that does not give the
#' functions `particle_filter()` takes, and bad arguments stop before any
#' chain runs. An error of `model`, `log_prior` or the filter inside a chain
#' stops the run with a message naming the chain, the iteration and
#' \eqn{\theta}{theta}, followed by the original message; with a checkpoint
#' the file keeps the last state saved. A checkpoint that cannot be saved
#' stops the run with an error of class `"tavrin_checkpoint_error"` that
#' names the file, which keeps the last state saved; the fit so far is the
#' error's `fit`, which `pmmh(fit, iterations = )` continues:
#' `tryCatch(pmmh(...), tavrin_checkpoint_error = function(e) e$fit)`. A
#' value of `log_prior` that is not one number below `+Inf` is an error
#' saying what it is. A chain that accepts none of its proposals in a call
#' draws a warning; chains lost with their workers draw one warning per call,
#' naming them.
#'
#' @param y the observations, as [particle_filter()] takes them; or a fit of
#'   `pmmh()` to continue (see Continuing).
#' @param model `function(theta)`: the model at the parameters `theta`, a
#'   named numeric vector, as a [state_space_model()] value or a list of the
#'   functions that [particle_filter()] takes (`init`, `transition`,
#'   `log_density`, optionally `proposal`); or a family of a C++ model,
#'   as [cpp_model()] or [cpp_model_family()] gives it.
#' @param log_prior `function(theta)`: the log prior density, up to a
#'   constant; `-Inf` outside its support.
#' @param start the first point of every chain: a named numeric vector, or a
#'   matrix with a row per chain and a named column per parameter.
#' @param n the number of particles of each filter (see Choosing n).
#' @param iterations the number of iterations of each chain, or with a fit,
#'   of more iterations.
#' @param chains the number of chains; with a matrix `start`, its number of
#'   rows unless given.
#' @param warmup the number of first iterations during which the proposal
#'   adapts: a whole number from 0.
#' @param scale the covariance of the random walk's first steps: `NULL` for
#'   \eqn{0.01 I}{0.01 I}, one variance for every parameter or one per
#'   parameter, or a symmetric matrix, positive definite but for the rows
#'   and columns of 0 of the parameters it fixes. A variance of 0 fixes a
#'   parameter: it stays at its start in every draw, and the walk and its
#'   adaptation cover the others. On the unbounded scale of bounded
#'   parameters (see Bounded parameters).
#' @param rw_sd the random walk's first steps as standard deviations, in the
#'   units of pomp's `rw.sd`, as [mif()] takes them: a named vector of sds
#'   from 0 of some of the parameters, those it does not name, or names with
#'   0, staying fixed; or unnamed, one for every parameter or one per
#'   parameter in the order of `start`. Instead of `scale`, never with it:
#'   `rw_sd = c(a = 0.1, b = 0.2)` is `scale = c(0.01, 0.04)`.
#' @param lower,upper `NULL`, or named numeric vectors of the bounds of the
#'   parameters they name, the others unbounded (see Bounded parameters).
#' @param method,threshold the filter's resampling method and threshold, as
#'   in [particle_filter()].
#' @param times `NULL`, or the name of the column of a data frame or matrix
#'   `y` that holds the times, as in [particle_filter()].
#' @param threads `NULL`, the filters drawing from the chain's stream of
#'   R's generator; or a count, for a model of [cpp_model()] whose filters
#'   then run on that many threads, on parallel streams seeded from the
#'   chain's stream at each filter, as [particle_filter()] with `threads`
#'   does: the chains are the same for every count, and not those of
#'   `NULL`.
#' @param progress `TRUE` for a progress bar over the iterations of all
#'   chains, through \pkg{progressr}; off by default when R is not
#'   interactive.
#' @param checkpoint `NULL`, or a file to save the run's state to (see
#'   Checkpoints); with a fit, by default the fit's own file.
#' @param checkpoint_every save the state every so many iterations; only
#'   with a `checkpoint`. With a fit, by default the fit's own (100 for a
#'   fit that saved to no file).
#' @param covariates,covariates_interp `NULL`, or covariates as
#'   [particle_filter()] takes them, which every filter of every chain reads
#'   at the observation times through its parts' argument `covar`. The fit
#'   keeps them in its settings (`fit$covariates`), so that a continuation,
#'   `summary()` and [choose_n()] filter with them, and a checkpoint of other
#'   covariates is refused.
#' @param ... not used: a fit continues with its own settings.
#' @return An object of class `"tavrin_pmmh"`, a list of
#'   \describe{
#'     \item{`chains`}{a list with a matrix per chain: a row per iteration,
#'       a column per parameter (named as `start`), then `loglik`, the
#'       estimate at the chain's point, and `log_prior`;}
#'     \item{`acceptance`}{the share of proposals each chain accepted after
#'       warmup (`NA` before);}
#'     \item{`warmup`, `iterations`, `n`, `method`, `threshold`, `scale`,
#'       `start`, `lower`, `upper`}{the settings, `iterations` the number
#'       done, `scale` the covariance on the unbounded scale, `lower` and
#'       `upper` a bound for every parameter (`-Inf`, `Inf` for none);}
#'     \item{`collapses`}{the proposals per chain whose filter collapsed;}
#'     \item{`seconds`}{the time each chain ran;}
#'     \item{`checkpoint`, `checkpoint_every`}{the file the run saves to, with
#'       the full path of its folder, and how often; `NULL` without one;}
#'     \item{`settings`}{the settings as one list, which a checkpoint's
#'       fingerprint holds;}
#'   }
#'   and what continuing needs: the last state of each chain, the data and the
#'   functions. See [tavrin_pmmh] for `print()`, `summary()`, `as.matrix()`,
#'   `plot()` and `coda::as.mcmc.list()`.
#' @references Andrieu, C., Doucet, A. and Holenstein, R. (2010). Particle
#'   Markov chain Monte Carlo methods. *Journal of the Royal Statistical
#'   Society B* 72, 269-342.
#'
#'   Doucet, A., Pitt, M. K., Deligiannidis, G. and Kohn, R. (2015).
#'   Efficient implementation of Markov chain Monte Carlo when using an
#'   unbiased likelihood estimator. *Biometrika* 102, 295-313.
#'
#'   Haario, H., Saksman, E. and Tamminen, J. (2001). An adaptive Metropolis
#'   algorithm. *Bernoulli* 7, 223-242.
#' @seealso [tavrin_pmmh] for the methods; [particle_filter()], the
#'   likelihood estimate; [choose_n()], the number of particles.
#' @examples
#' # The Nile's local-level model, its two log-variances with normal priors
#' y <- as.numeric(Nile)
#' model <- function(theta) {
#'   q <- exp(theta[["log_q"]])
#'   r <- exp(theta[["log_r"]])
#'   list(init = function(n) rnorm(n, 1120, 100),
#'        transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
#'        log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
#' }
#' log_prior <- function(theta)
#'   dnorm(theta[["log_q"]], 7, 1, log = TRUE) + dnorm(theta[["log_r"]], 9.5, 0.5, log = TRUE)
#' start <- c(log_q = 7, log_r = 9.5)
#'
#' # Choosing n: the sd of loglik at a central point, here 1.269 from 20 runs
#' # of n = 100 (about 1.1 from 400), within 1 to 1.5: n = 100 will do
#' set.seed(1)
#' m <- model(start)
#' summary(particle_filter(y, m$init, m$transition, m$log_density, n = 100, runs = 20))
#'
#' set.seed(1)
#' fit <- pmmh(y, model, log_prior, start, n = 100, iterations = 300)
#' fit
#' fit <- pmmh(fit, iterations = 300)   # 300 more
#' summary(fit, runs = 0)
#' @export
pmmh <- function(y, ...) UseMethod("pmmh")

#' @rdname pmmh
#' @export
pmmh.default <- function(y, model, log_prior, start, n = 1000, iterations = 5000, chains = 1,
                         warmup = iterations %/% 2, scale = NULL, rw_sd = NULL, lower = NULL, upper = NULL,
                         method = "systematic", threshold = 0.5, threads = NULL, progress = interactive(),
                         checkpoint = NULL, checkpoint_every = 100, times = NULL,
                         covariates = NULL, covariates_interp = "constant", ...) {
  enter("pmmh")
  if (!missing(model) && inherits(model, "tavrin_pmmh"))
    fail("pmmh(): a fit continues on its own data, so pmmh(fit, iterations = ) takes no 'y'; start a new run for other data")
  unknown_arguments("pmmh", ...)
  warmup_default <- missing(warmup)  # iterations %/% 2, which a refused checkpoint's message names
  iterations <- check_count(iterations, "iterations", 1)
  if (missing(chains) && is.matrix(start)) chains <- nrow(start)
  chains <- check_count(chains, "chains", 1)
  warmup <- check_count(warmup, "warmup", 0)
  start <- check_start(start, chains)
  bounds <- parameter_bounds(lower, upper, colnames(start))
  check_within(start, bounds, "start")
  scale <- check_walk(scale, rw_sd, colnames(start))
  filter <- headed(filter_settings(n, method, threshold, FALSE))
  check_flag(progress, "progress")
  checkpoint_every <- check_checkpoint(checkpoint, checkpoint_every, given = !missing(checkpoint_every), default = 100L)
  if (!is.function(model)) fail("pmmh(): 'model' must be a function of theta, not %s", describe(model))
  if (!is.function(log_prior)) fail("pmmh(): 'log_prior' must be a function of theta, not %s", describe(log_prior))
  log_priors <- check_start_prior(log_prior, start)
  first <- check_model_at(model, start[1L, ], "model(start)")
  threads <- filter_threads(threads, first, "pmmh")
  data <- headed(filter_data(y, NULL, times))
  for (k in seq_len(chains)[-1L]) check_model_at(model, start[k, ], sprintf("model(start[%d, ])", k))
  covariates <- chain_covariates(covariates, covariates_interp, first, data, "pmmh")

  settings <- list(n = filter$n, warmup = warmup, chains = chains, scale = scale, method = filter$method,
                   threshold = filter$threshold, lower = bounds$lower, upper = bounds$upper, threads = threads)
  if (!is.null(covariates)) settings$covariates <- covariates
  settings$times <- times
  params <- colnames(start)
  fit <- new_fit("pmmh", settings,
                 chains = rep(list(matrix(numeric(0), 0L, length(params) + 2L,
                                          dimnames = list(NULL, c(params, "loglik", "log_prior")))), chains),
                 fields = list(acceptance = rep(NA_real_, chains), start = start, collapses = integer(chains),
                               seconds = numeric(chains), y = y, model = model, log_prior = log_prior))
  moving <- walk_moving(scale)
  start_chains(fit, function(k)
    list(chain = k, theta = start[k, ], z = to_unbounded(start[k, ], bounds), loglik = NULL,
         log_prior = log_priors[[k]], chol = chol(scale[moving, moving, drop = FALSE]),
         adapt = list(count = 0L, mean = numeric(length(moving)), m2 = matrix(0, length(moving), length(moving))),
         accepted_warmup = 0L, accepted = 0L, collapses = 0L),
    iterations, progress, checkpoint, checkpoint_every, warmup_default)
}

#' @rdname pmmh
#' @export
pmmh.tavrin_pmmh <- continue_fit

# The parameters that the random walk of a covariance `scale` moves: those
# of a variance above 0.
walk_moving <- function(scale) which(diag(scale) > 0)

# The chains of pmmh(): a state per chain of its point theta, its point z
# on the unbounded scale, the estimate and log prior there, the Cholesky
# factor of the proposal of the parameters that move and what its
# adaptation has gathered, and the counts of acceptances and collapses.
pmmh_kind <- function() list(
  name = "pmmh", functions = c("model", "log_prior"), every = 100L, point = identity,
  settings = function(fit) {
    s <- fit$settings
    moving <- walk_moving(s$scale)
    bounds <- list(lower = s$lower, upper = s$upper)
    list(n = s$n, method = s$method, threshold = s$threshold, threads = s$threads, warmup = s$warmup, times = s$times,
         adapt_from = max(2L, min(100L, s$warmup %/% 2L)), moving = moving, d = length(moving), bounds = bounds,
         bounded = is_bounded(bounds), covariates = s$covariates)
  },
  open = function(state, y, functions, settings)
    list(state = state, columns = c(names(state$theta), "loglik", "log_prior"),
         data = chain_data(y, settings$covariates, "pmmh", settings$times),
         model = functions$model, log_prior = functions$log_prior, settings = settings,
         filter = c(filter_settings(settings$n, settings$method, settings$threshold, FALSE),
                    list(threads = settings$threads)),
         ctx = user_context("pmmh")),
  guard = function(chain, expr) with_context(chain$ctx, expr),
  begin = function(state, chain) {
    if (is.null(state$loglik)) {
      state$loglik <- pmmh_estimate(chain, state$theta, 0L)
      if (state$loglik == -Inf)
        fail("pmmh(): the particle filter at 'start' %s collapsed (loglik -Inf): every particle's weight fell to 0",
             theta_text(state$theta))
    }
    state
  },
  step = function(state, i, chain) pmmh_step(state, i, chain),
  draw = function(state) c(state$theta, state$loglik, state$log_prior),
  close = function(state) state,
  summarise = function(fit) {
    after <- fit$iterations - fit$warmup
    fit$acceptance <- if (after > 0L) vapply(fit$state, `[[`, integer(1), "accepted") / after
                      else rep(NA_real_, length(fit$state))
    fit$collapses <- vapply(fit$state, `[[`, integer(1), "collapses")
    fit
  },
  hold = NULL,
  report = function(before, fit) {
    accepted <- function(f) vapply(f$state, function(s) s$accepted_warmup + s$accepted, integer(1))
    first <- before$iterations + 1L
    for (k in which(accepted(fit) == accepted(before)))
      warn("tavrin_stuck_chain", paste0("pmmh(): chain %d accepted none of its %d proposals in iterations %d to %d; ",
                                        "give it a smaller 'scale', more particles 'n' or another 'start'"),
           k, fit$iterations - first + 1L, first, fit$iterations)
  })

# Iteration i of a chain: its next state from this one.  A random-walk
# proposal of the parameters that move on the unbounded scale z, its point
# theta on the natural scale, theta's log prior, and where that is finite
# the filter's estimate at theta, accepted by the Metropolis-Hastings rule
# on z, whose target gains the log Jacobian of z -> theta so that theta's
# law is the posterior; a filter that collapses is counted and rejects the
# proposal.  A z whose theta rounds onto a bound (plogis(40) is 1) is
# rejected before the model sees it.  During warmup the proposal's factor
# adapts to the chain's points on z, the scale it moves on.
pmmh_step <- function(state, i, chain) {
  settings <- chain$settings
  bounds <- settings$bounds
  moving <- settings$moving
  z <- state$z
  proposed_z <- z
  proposed_z[moving] <- z[moving] + drop(stats::rnorm(settings$d) %*% state$chol)
  # A fixed parameter keeps its value itself: the way back from the
  # unbounded scale may round it.
  proposed <- state$theta
  proposed[moving] <- (if (settings$bounded) to_bounded(proposed_z, bounds) else proposed_z)[moving]
  inside <- !settings$bounded || all(proposed > bounds$lower & proposed < bounds$upper)
  lp <- if (inside) pmmh_prior(chain, proposed, i) else -Inf
  if (lp > -Inf) {
    ll <- pmmh_estimate(chain, proposed, i)
    if (ll == -Inf) state$collapses <- state$collapses + 1L
    jacobian <- if (settings$bounded) log_jacobian(proposed_z, bounds) - log_jacobian(z, bounds) else 0
    if (log(stats::runif(1L)) < ll + lp - state$loglik - state$log_prior + jacobian) {
      state[c("theta", "z", "loglik", "log_prior")] <- list(proposed, proposed_z, ll, lp)
      if (i <= settings$warmup) state$accepted_warmup <- state$accepted_warmup + 1L
      else state$accepted <- state$accepted + 1L
    }
  }
  if (i <= settings$warmup) {
    state$adapt <- welford(state$adapt, state$z[moving])
    if (i >= settings$adapt_from && state$accepted_warmup >= settings$d)
      state$chol <- adapted_chol(state$adapt, settings$d, state$chol)
  }
  state
}

pmmh_prior <- function(chain, theta, i) {
  chain$ctx$iteration <- i
  chain$ctx$theta <- theta
  in_user(chain$ctx, "log_prior", checked_prior(chain$log_prior(theta)))
}

checked_prior <- function(lp) {
  if (!is.null(fault <- prior_fault(lp))) stop(paste("it", fault), call. = FALSE)
  lp
}

# The filter's estimate of the log-likelihood of the model at theta, for
# iteration i, through the filter's internal entry with the settings checked
# once.  The filter's warnings are held until it ends and passed on with the
# iteration and theta unless it collapsed, which rejects the proposal; a
# filter at a point far from the posterior degenerates as a rule, and its
# estimate stays unbiased, so that warning is dropped.
pmmh_estimate <- function(chain, theta, i) {
  ctx <- chain$ctx
  ctx$iteration <- i
  ctx$theta <- theta
  m <- in_user(ctx, "model", checked_model(chain$model(theta)))
  ctx$held <- list()
  ctx$fn <- "the particle filter"
  ll <- withCallingHandlers(run_filter(chain$data, m, chain$filter)$loglik, warning = function(w) {
    if (!inherits(w, "tavrin_degenerate")) ctx$held[[length(ctx$held) + 1L]] <- w
    invokeRestart("muffleWarning")
  })
  ctx$fn <- NULL
  if (ll > -Inf)
    for (w in ctx$held) warn("tavrin_filter_warning", "pmmh(): the particle filter %s: %s", where_text(i, theta),
                             conditionMessage(w))
  ll
}

# The running mean and sum of squared deviations of the chain's points
# (Welford): m2 / (count - 1) is their covariance.
welford <- function(a, x) {
  a$count <- a$count + 1L
  delta <- x - a$mean
  a$mean <- a$mean + delta / a$count
  a$m2 <- a$m2 + tcrossprod(delta, x - a$mean)
  a
}

# The Cholesky factor of 2.38^2 / d (C + 1e-6 I), C the points' covariance;
# the old factor R if rounding leaves that matrix not positive definite.
adapted_chol <- function(a, d, R) {
  sigma <- a$m2 * (2.38^2 / d / (a$count - 1L))
  on_diagonal <- seq.int(1L, d * d, d + 1L)
  sigma[on_diagonal] <- sigma[on_diagonal] + 2.38^2 / d * 1e-6
  tryCatch(chol.default(sigma), error = function(e) R)
}
