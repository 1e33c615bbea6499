#' Run a particle filter
#'
#' A sequential importance resampling filter over the observations `y`, built
#' from three functions of your model: the first state, a move of the state
#' from one time to the next, and the log-density of an observation given the
#' state. It resamples only when the effective sample size ([ess()]) of the
#' weights falls below `threshold * n`, and estimates the log-likelihood of
#' the data as it goes.
#'
#' The model is one value of [state_space_model()] (or a list of its
#' functions), in the second place: `particle_filter(y, model, n = 500)`;
#' or its three functions, one by one, `particle_filter(y, init, transition,
#' log_density)`, with a `proposal` if any. The filter keeps its model, with
#' which [update()][update.tavrin_filter()] goes on and `paths(method =
#' "backward")` finds the model's `log_transition`.
#'
#' @section The steps:
#' At time `t` the filter
#' \enumerate{
#'   \item moves the particles: `init(n)` at `t = 1`; `transition(x, t)`, or
#'     `proposal(x, y_t, t)$x`, at `t >= 2`;
#'   \item weighs them: to the log-weights carried from `t - 1` it adds
#'     `log_density(y_t, x, t)`, and with a proposal its `log_weight`;
#'   \item records the log-likelihood increment \eqn{\log \sum_k W_k
#'     \exp(g_k)}{log sum_k W_k exp(g_k)}, where \eqn{W} are the normalised
#'     weights carried from `t - 1` (equal at `t = 1` and after resampling)
#'     and \eqn{g} what step 2 added, then the ESS of the new normalised
#'     weights (exactly `n` when they are all equal) and the weighted mean
#'     and standard deviation of the state, and calls `record(x, W, t)` if
#'     given;
#'   \item resamples by `method` if the ESS is below `threshold * n` (with
#'     `threshold = 1`, whenever the weights are not all equal), drawing
#'     exactly what `resample(W, n, method)` draws from the new normalised
#'     weights `W`, and resets the weights to equal.
#' }
#' The exponential of `loglik` is an unbiased estimate of the likelihood.
#'
#' @section History:
#' With `history = TRUE` the filter keeps, for each time `t`, the particles
#' as weighed at `t`, before any resampling at `t`, their normalised
#' log-weights, and the parent of each particle, from which [paths()] draws
#' trajectories given all the data and `plot()` shows how the genealogy
#' collapses. The history costs about \eqn{8 T n (d + 1.5)}{8 T n (d + 1.5)}
#' bytes for `T` times, `n` particles and a state of `d` components (8
#' bytes a number of the particles, 8 a log-weight, 4 a parent): 10 MB for
#' the Nile's 100 years with 5000 particles, 2 GB at `n = 1e6`. When the
#' filter ends, binding the log-weights and parents into matrices holds them
#' twice for a moment, so that the peak is about
#' \eqn{8 T n (d + 3)}{8 T n (d + 3)} bytes: 3.2 GB for the Nile at
#' `n = 1e6`. Where memory runs out during the filter, the error says what
#' the history holds and how to keep less; where it runs out while the
#' history is bound, the filter is given without its history, with a warning
#' that says so. Keeping it
#' draws no random number: under the same seed the filter is the same with
#' and without it; what it costs in time is mostly that of taking the memory
#' (see `bench/history.R`).
#'
#' @section Guided filters:
#' A `proposal(x, y_t, t)` replaces `transition()` at `t >= 2`: it moves the
#' particles `x` with the observation `y_t` in view and returns
#' `list(x = new particles, log_weight = n numbers)`, `log_weight` being
#' \eqn{\log f(x_t | x_{t-1}) - \log q(x_t | x_{t-1}, y_t)}{log f(x_t | x_(t-1)) - log q(x_t | x_(t-1), y_t)}
#' for the model's transition density \eqn{f} and the proposal's density
#' \eqn{q}. `transition` is then not called, and may be `NULL`.
#'
#' @section Many runs:
#' `runs = R` runs R independent filters as futures of the \pkg{future}
#' package, each on a stream of random numbers of its own, made as
#' [future.apply::future_lapply()] makes them with `future.seed = TRUE`: so
#' under the same [set.seed()] the
#' runs are the same whatever [future::plan()] is set, sequential (the
#' default), `multisession` with any number of workers, or a cluster. The
#' functions and `y` are sent to the workers, each function with its own
#' enclosing environment and with the values it looks up in the global
#' environment, so that it sees on a worker what it sees in the session.
#' `runs = 1` runs in the calling session, on its own random numbers.
#' With `history = TRUE` each run keeps a history of its own, which comes back
#' from its worker with it; [update()][update.tavrin_filter()] goes on with each run from its own
#' stream.
#'
#' The runs' streams come from R's L'Ecuyer-CMRG generator, which
#' `rnorm()` draws from about 1.5 times as slowly as from the default
#' Mersenne-Twister: under `plan(sequential)`, 16 runs of the Nile filter at
#' `n = 1e4` took 1.5 times as long as 16 calls with `runs = 1`, and the
#' same as 16 single calls under L'Ecuyer-CMRG. The runs go out as one
#' future per worker; a worker that dies (its process killed, its
#' connection lost) loses only its own runs, which are run again in the
#' session from the same streams, so the result is the same, with a warning
#' that names them and says to set the plan again. A future costs about
#' 50 ms to start and collect on a multisession worker, so spreading pays
#' once each worker's share of the runs takes longer than that: on 4
#' workers, 8 runs of 0.1 s ran 2.4 times as fast as under
#' `plan(sequential)`, 16 runs of 0.012 s 1.4 times (`bench/runs.R`).
#'
#' @section Threads:
#' A model of [cpp_model()] whose `init` and `transition` draw from the
#' generator they are given (see [cpp_model()]) runs on `threads` threads
#' with `threads = k`. The particles then go in blocks of 256, each moved
#' and weighed on a stream of xoshiro256+ of its own, the streams seeded from
#' two uniforms of R's generator at the call (so that [set.seed()] gives the
#' same filter again, and R's stream moves on); the weights' sums and the
#' means and sds pool the blocks' in their order, and resampling stays one
#' draw of the whole population on R's generator. The filter depends on the
#' seed and `n`, never on `k`: `threads = 1`, `2` and `8` give the same
#' filter, to the bit. What it gives up is R's stream: the states are not
#' drawn by R's `rnorm()`, so the filter of `threads = k` is another
#' filter than the default's (`threads = NULL`, on R's generator, which is
#' also the filter of the model's R twin under the same seed); either
#' estimates the same likelihood, without bias. A model whose parts call `R::rnorm()` or
#' `R::unif_rand()` directly runs on R's generator only, and `threads` for
#' it, or for a model written in R, is an error.
#'
#' It pays from about 1e4 particles: the parts run in parallel, and what is
#' left to one thread (pooling the blocks' sums, resampling) is about 5 %
#' of a filter at `n = 1e6`. `threads = 1` already takes about half the
#' time of R's generator, whose normals are drawn by inversion. On a
#' machine shared with other sessions, `threads = 2` against `threads = 1`
#' ran 1.2 to 1.3 times as fast at `n = 1e4` and 1.2 to 1.5 times at
#' `n = 1e6`, `threads = 8` 2.0 and 2.5 times (`bench/threads.R`). Below a few
#' thousand particles a time step is too short to share. With `runs`, each
#' run seeds its threads from its own stream, so that the runs too are the
#' same for every `threads`; `runs` on a multisession plan times `threads`
#' should not exceed the cores. A filter starts no more threads than the
#' processors its R process may run on (its affinity mask, which `taskset`
#' or a container sets), and its threads wait asleep, so that more threads
#' than free cores cost little (the filter is the same). An interrupt
#' (Ctrl-C) stops the filter's loop within some hundredths of a second, on
#' threads or on R's generator. [pmmh()] runs its filters on R's generator
#' unless it is given `threads` itself, which it uses as here, and so does
#' [mif()] of a C++ family.
#'
#' @section Covariates:
#' `covariates = data.frame(time, temp, dose)` gives values known at their
#' own times. Every part of the model, and `record`, that has an argument
#' named `covar` is called with it: the covariates at the time the part
#' is called for (the first time for `init`, `t` for the others), as a
#' named numeric vector, `covar[["temp"]]`. The times are those of the
#' observations (the column `time` of `y`, a series' times, else `1:T`);
#' with `covariates_interp = "constant"` a value holds from its time to the
#' next, with `"linear"` the values between two times lie on the line
#' between them. The covariates must reach back to the first observation
#' (and with `"linear"` on to the last). They reach the parts written in R:
#' a model of [cpp_model()] takes none. A filter with covariates cannot be
#' [update()][update.tavrin_filter()]d, and [predict()][predict.tavrin_filter()]
#' of its model refuses parts that need them past the data.
#' ```
#' transition = function(x, t, covar) x + covar[["dose"]] + rnorm(length(x))
#' ```
#'
#' @section Predictive figures:
#' With `predictive = TRUE` the filter keeps, at each time `t`, the
#' one-step predictive figures: from the particles moved to `t` and
#' weighted by the weights carried from `t - 1` (equal at `t = 1` and after
#' resampling), before `y_t` is weighed, the weighted mean and standard
#' deviation of each component of the state; and where the model has an
#' `observe` part, those of one observation drawn for each particle by
#' `observe(x, t)`. They are the element `predictive`, a data frame of a
#' row per time and component: `t`, `time`, `component` (named as
#' [predict()][predict.tavrin_filter()] names them: `"state"` or
#' `"state.<name>"`, `"observation"` or `"observation.<name>"`), `mean`,
#' `sd` and `log_density`, the predictive log-density of `y_t` given the
#' observations before it, which is the increment of the log-likelihood at
#' `t` (kept as `loglik_steps` by every filter). [residuals()][residuals.tavrin_filter()]
#' gives the standardised one-step residuals from them, and
#' [update()][update.tavrin_filter()] goes on keeping them.
#'
#' Without `observe`, keeping them draws no random number, and the filter
#' is the one of `predictive = FALSE`. With it, the observations are drawn
#' from R's generator after each move: the states drawn after that, and so
#' the filter, differ from those of `predictive = FALSE` under the same
#' seed (each is a filter of the model, of the same law). A model of
#' [cpp_model()] keeps them through its R functions, as with `record`; with
#' `threads` they are not kept by the compiled loop, and `predictive = TRUE`
#' is an error.
#'
#' @section The time between observations:
#' A `transition`, `proposal` or `log_transition` that has an argument
#' named `dt` is called with the time since the last observation,
#' `time[t] - time[t - 1]`, from the filter's times (the column `time` of
#' `y`, or the one `times` names, a series' times, else `1:T`), so that a
#' model observed at irregular times moves its state by as much time as
#' passed. These parts are called from `t = 2` only; `init`,
#' `log_density`, `observe` and `log_init`, called at one time, cannot take
#' `dt`. A part may take `covar` as well; [paths()], [update()][update.tavrin_filter()],
#' [pmmh()], [mif()] and [pgibbs()] give `dt` as the filter does, and
#' [predict()][predict.tavrin_filter()] the spacing of evenly spaced times.
#' ```
#' transition = function(x, t, dt) x + rnorm(length(x), 0, sqrt(q * dt))
#' ```
#'
#' @section Missing observations:
#' An observation that is `NA` says nothing of the state: its log-density is
#' 0 for every particle, which leaves the weights as they are. Your
#' `log_density` gives that as `n` numbers, one per particle, like any other:
#' ```
#' log_density = function(y_t, x, t)
#'   if (is.na(y_t)) rep(0, length(x)) else dnorm(y_t, x, 1, log = TRUE)
#' ```
#' (`rep(0, nrow(x))` for a state of several components).
#'
#' @section Degenerate weights:
#' Where the ESS falls below 2, one particle holds most of the weight, and
#' the estimates at that time (the mean, the sd, the increment of the
#' log-likelihood) rest on it. The filter then warns once, naming the time of
#' the lowest ESS (and for many runs, the runs), and `print()` says so; so
#' does a filter that never resamples (`threshold = 0`), whose ESS only
#' falls. `print()` also marks a smallest ESS below 1 % of `n`. More
#' particles, a higher `threshold` or a `proposal` that sees `y_t` help. A
#' filter of fewer than 10 particles is not judged: with so few, an ESS
#' below 2 is common and says little (with 1 particle it is always 1). [pmmh()] does not pass
#' the warning on: its filters at points far from the posterior degenerate
#' as a rule.
#'
#' @section Errors:
#' A function that gives a result of the wrong length or shape, a result that
#' is not numeric, `NA`, `NaN`, an infinite particle, a log-density or
#' `log_weight` of `+Inf`,
#' stops the filter with an error that names the function and the time.
#' An error inside one of your functions stops the filter with an error
#' that names the function and the time (and the run, for many runs), such
#' as \dQuote{transition() failed at t = 37 (run 3): boom}; the original
#' condition is kept as its `parent`.
#' An error inside `record()` is named as well, and so is a result of it that
#' is not numbers or whose length changes from one time to the next.
#' When every particle's weight is 0 at some time `t` (every log-density
#' `-Inf`), the filter has collapsed: it warns, naming `t`, and gives
#' `loglik = -Inf`, an increment of `-Inf` at `t` and `NA` for the ESS, means
#' and sds from `t` on (and for what `record` gives, which is not called at
#' `t`). Its history holds the times before `t` in full, and at `t` the
#' particles as moved, with log-weights of `-Inf`; from `t + 1` on the
#' particles are `NULL` and the rows of log-weights and parents are `NA`.
#' Such a filter has no [paths()] and cannot be updated.
#'
#' @param y the observations: a vector (one per time), a matrix or numeric
#'   data frame (a row per time) or a list (an element per time). Its
#'   elements may be anything `log_density` understands, `NA` included. A
#'   column named `time` of a data frame or a matrix holds the times, numbers
#'   that do not decrease, and the other columns the observation:
#'   `data.frame(time = 1871:1970, flow = Nile)` is the Nile's flows, `y_t`
#'   one number, with their years as the filter's `time`; `t` stays the
#'   index `1, 2, ...` of the observation.
#' @param init a model of [state_space_model()] or a list of its functions;
#'   or `function(n)`: `n` draws of the state at the first time,
#'   before `y[1]` is seen: a numeric vector of length `n` (a scalar state)
#'   or an `n`-row matrix (a state of several components).
#' @param transition `function(x, t)`: the particles `x`, shaped as `init`
#'   gave them, moved from time `t - 1` to time `t`, for `t` from 2; the same
#'   shape back.
#' @param log_density `function(y_t, x, t)`: the log-density of observation
#'   `t` (`y[t]`, `y[t, ]` or `y[[t]]`) given each particle: `n` numbers,
#'   `-Inf` allowed.
#' @param n the number of particles: a whole number from 1 to
#'   `.Machine$integer.max`.
#' @param method the resampling method: any name [resample()] takes.
#' @param threshold resample when the ESS falls below `threshold * n`: a
#'   number from 0 (never) to 1 (whenever the weights are not all equal;
#'   equal weights have an ESS of exactly `n` and are never resampled).
#' @param proposal `NULL` for the bootstrap filter, or `function(x, y_t, t)`
#'   for a guided filter (see Guided filters).
#' @param record `NULL`, or `function(x, w, t)`: what to record at each time
#'   beside the mean and sd, from the particles `x` as weighed at `t` and
#'   their normalised weights `w` (`n` numbers adding up to 1), before any
#'   resampling at `t`: a few numbers, as many at every time, such as
#'   `sum(w[x > 1000])` or weighted quantiles. Called once per time.
#' @param history `TRUE` to keep the particles, log-weights and parents of
#'   every time (see History).
#' @param runs the number of independent filters to run: a whole number from
#'   1.
#' @param progress `TRUE` for a progress bar over the times (or over the
#'   runs), through \pkg{progressr}; off by default when R is not interactive.
#' @param model the model, by name, in place of `init`, `transition`,
#'   `log_density` and `proposal`.
#' @param threads `NULL` (the default), to draw from R's generator; or a
#'   whole number from 1, the threads to run a model of [cpp_model()] on,
#'   on parallel streams, the same filter for every number (see Threads).
#' @param covariates `NULL`, or a data frame of a column `time` and a
#'   column of numbers for each covariate (see Covariates).
#' @param covariates_interp how the covariates' values at the observation
#'   times are found: `"constant"`, the last at or before each time, or
#'   `"linear"`, on the line between the two about it.
#' @param predictive `TRUE` to keep the one-step predictive figures of the
#'   state and the observations (see Predictive figures).
#' @param times `NULL`, or the name of the column of a data frame or matrix
#'   `y` that holds the times, as a column `time` does by default.
#' @return For `runs = 1`, an object of class `"tavrin_filter"`: a list of
#'   \describe{
#'     \item{`loglik`}{the estimate of the log-likelihood, the sum of the
#'       increments;}
#'     \item{`loglik_se`}{its standard error, estimated from the eves (see
#'       [tavrin_filter]), or `NA`;}
#'     \item{`eves`}{the index among the particles of the first time of the
#'       one each final particle descends from;}
#'     \item{`loglik_steps`}{the `T` increments;}
#'     \item{`ess`}{the ESS at each time, before resampling;}
#'     \item{`resampled`}{`T` logicals: `ess < threshold * n`, or at
#'       `threshold = 1` whether the weights were not all equal;}
#'     \item{`mean`, `sd`}{the filtered mean and standard deviation of the
#'       state: length-`T` vectors for a scalar state, `T`-row matrices
#'       otherwise;}
#'     \item{`n`, `method`, `threshold`}{as given, the method by its full name;}
#'     \item{`guided`}{`TRUE` if a proposal moved the particles;}
#'     \item{`particles`, `log_weights`}{the particles and their normalised
#'       log-weights at the last time, after resampling if the filter
#'       resampled there;}
#'     \item{`y`, `time`}{the observations as given, and their times (the
#'       column `time` of `y`, those of a time series, else `1:T`);}
#'     \item{`recorded`}{with `record`: what it gave, a vector of `T` when
#'       it gives one unnamed number, else a matrix of a row per time, its
#'       columns named by the names record gives;}
#'     \item{`history`}{with `history = TRUE`, a list of
#'       \describe{
#'         \item{`particles`}{a list of `T`: the particles at each time as
#'           weighed there, before any resampling (a vector, or an `n`-row
#'           matrix, as your functions give them);}
#'         \item{`log_weights`}{a `T x n` matrix: their normalised
#'           log-weights;}
#'         \item{`ancestors`}{a `T x n` integer matrix: `ancestors[t, k]`
#'           is the index in `particles[[t - 1]]` of the parent of particle
#'           `k` at time `t`; row 1 is `NA`, and where the filter did not
#'           resample at `t - 1` the row is `1:n`;}
#'         \item{`final_ancestors`}{the index in `particles[[T]]` of each of
#'           the final `particles` (`1:n` if the filter did not resample at
#'           `T`);}
#'       }}
#'     \item{`model`, `record`}{the model, as a value of [state_space_model()],
#'       and `record`, for [update()][update.tavrin_filter()] and [paths()];}
#'     \item{`predictive`}{with `predictive = TRUE`, the one-step predictive
#'       figures (see Predictive figures);}
#'     \item{`times`}{with `times`, the name of the column of times;}
#'     \item{`covariates`}{with `covariates`, their values at each time, a
#'       list of `T` named vectors, as the parts were given them;}
#'     \item{`stream`}{for one of many runs, the state of its random stream
#'       at its end, which [update()][update.tavrin_filter()] goes on from.}
#'   }
#'   For `runs > 1`, an object of class `"tavrin_filters"`: a list of the
#'   `runs` filters. See [tavrin_filter] for the methods of both.
#' @seealso [tavrin_filter] for `print()`, `logLik()`, `as.data.frame()`,
#'   `plot()` and `summary()`; [paths()] for trajectories given all the data;
#'   [update.tavrin_filter()] to go on with new observations; [resample()]
#'   and [ess()], the steps inside.
#' @examples
#' # The Nile flow under a local-level model with StructTS's variances, from
#' # a first level of about 1120 +/- 170
#' y <- as.numeric(Nile)
#' set.seed(1)
#' pf <- particle_filter(y,
#'   init = function(n) rnorm(n, 1120, 170),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   n = 500)
#' pf
#' logLik(pf)
#' head(as.data.frame(pf))
#'
#' # The chance that the level is above 1000, and the history for paths()
#' set.seed(1)
#' pf <- particle_filter(Nile,
#'   init = function(n) rnorm(n, 1120, 170),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   n = 500, record = function(x, w, t) sum(w[x > 1000]), history = TRUE)
#' round(head(pf$recorded), 3)
#' dim(pf$history$log_weights)
#' plot(pf)
#'
#' # 8 runs, on whatever future::plan() is set
#' set.seed(1)
#' runs <- particle_filter(y, function(n) rnorm(n, 1120, 170),
#'   function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE), n = 200, runs = 8)
#' summary(runs)
#' @export
particle_filter <- function(y, init, transition, log_density, n = 1000, method = "systematic",
                            threshold = 0.5, proposal = NULL, record = NULL, history = FALSE, runs = 1,
                            progress = interactive(), model = NULL, threads = NULL, covariates = NULL,
                            covariates_interp = "constant", predictive = FALSE, times = NULL) {
  caller <- "particle_filter"
  if (!is.null(model) || (!missing(init) && is.list(init) && !is.data.frame(init))) {
    if (!is.null(model) && !missing(init))
      fail("particle_filter(): give the model once, as 'model' or in the second place, not both")
    if (!missing(transition) || !missing(log_density) || !is.null(proposal))
      fail(paste0("particle_filter(): with a model, its functions are the model's; give them to ",
                  "state_space_model()%s"),
           if (!missing(transition) && is.numeric(transition)) ", and the number of particles by name, n =" else "")
    model <- as_model(if (is.null(model)) init else model, caller)
  } else {
    model <- filter_functions(init, if (missing(transition)) NULL else transition, log_density, proposal, caller)
  }
  data <- filter_data(y, caller, times)
  settings <- filter_settings(n, method, threshold, history, record, caller, predictive)
  settings$threads <- filter_threads(threads, model, caller)
  if (!is.null(covariates)) {
    check_covariate_parts(model, record, caller)
    data$covar <- covariate_rows(covariates, data$time, covariates_interp, caller)
  }
  if (!is.null(settings$threads) && (!is.null(record) || is.list(data$y)))
    fail("particle_filter(): 'threads' runs the filter's loop in C++, which takes %s; leave 'threads' unset",
         if (!is.null(record)) "no 'record'" else "observations as a vector or a matrix, not a list")
  if (!is.null(settings$threads) && settings$predictive)
    fail(paste0("particle_filter(): 'predictive' figures are not kept by the compiled loop that 'threads' runs; ",
                "leave 'threads' unset to keep them"))
  runs <- check_count(runs, "runs", from = 1, caller)
  check_flag(progress, "progress", caller)
  if (runs == 1L) return(run_filters(data, model, settings, progress))
  run_filters(data, model, settings, progress, runs = seq_len(runs), seeds = run_seeds(runs))
}

# The filter of the model over the data, or the runs of it numbered `runs`,
# each from the generator state in seeds; starts: for update(), the state
# each run goes on from.  Each filter keeps its model and its record(), with
# which update() goes on; they are attached here, in the session, and not
# sent back from the workers.
run_filters <- function(data, model, settings, progress, runs = NULL, seeds = NULL, starts = NULL) {
  kept <- function(pf) {
    pf$model <- model
    pf$record <- settings$record
    pf$covariates <- data$covar
    pf$times <- data$times
    pf
  }
  if (is.null(runs)) {
    pf <- with_bar(progress, data$nT, function(tick) kept(run_filter(data, model, settings, NULL, starts[[1L]], tick)))
    warn_degenerate(list(pf))
    return(pf)
  }
  filters <- with_bar(progress, length(runs), function(tick) {
    jobs <- lapply(seq_along(runs), function(r) list(run = runs[[r]], start = starts[[r]]))
    filters <- parallel_runs(jobs, run_job, data = data, model = model, settings = settings, seeds = seeds,
                             tick = tick, globals = user_globals(c(model, list(settings$record))))
    structure(lapply(filters, kept), class = "tavrin_filters")
  })
  warn_degenerate(filters, runs)
  filters
}

# One of many runs: run_filter() for job$run, from job$start.
run_job <- function(job, data, model, settings) run_filter(data, model, settings, job$run, job$start)

# One filter of the model over the data (see filter_data()) with the
# settings of filter_settings() (run: its number among many, or NULL), from
# the first time or, for update(), from the state `start` that an earlier
# filter left: the loop of smc().  A model of cpp_model() runs its loop in
# its compiled code, but for what that loop does not do (going on from a
# filter, record, observations as a list, the predictive figures), which smc() does with the
# model's R functions of its compiled parts, on the same draws.
run_filter <- function(data, model, settings, run = NULL, start = NULL, tick = NULL) {
  model <- with_dt(model, c(start$time, data$time))
  if (!is.null(data$covar)) {
    model <- with_covariates(model, data$covar)
    settings$record <- wrap_record(settings$record, data$covar)
  }
  cpp <- if (inherits(model, "tavrin_cpp_model")) attr(model, "tavrin_cpp")
  if (!is.null(cpp) && is.null(start) && is.null(settings$record) && !is.list(data$y) && !isTRUE(settings$predictive))
    return(run_cpp_filter(data, model, cpp, settings, run))
  smc(data, model, settings, user_context("particle_filter", run), run, start, tick)
}

# The parts that move the state from one observation to the next, which
# are given the time between them, dt, where they take an argument of that
# name; the others are called at one time and refused one.
dt_parts <- c("transition", "proposal", "log_transition")

takes_dt <- function(f) is.function(f) && !is.primitive(f) && "dt" %in% names(formals(f))

# The model with each part that takes dt called with time[t] - time[t - 1]
# at t (time: the observations' times from the first, as far as the part
# is called).  dt goes in first: a part that takes covar as well keeps that
# argument, through which with_covariates() then gives it the covariates.
with_dt <- function(model, time) {
  parts <- unclass(model)
  if (!any(vapply(parts[dt_parts], takes_dt, logical(1)))) return(model)
  dt <- c(NA_real_, diff(as.numeric(time)))
  wrap <- list(
    transition = function(f) if (takes_covar(f)) function(x, t, covar) f(x, t, covar = covar, dt = dt[[t]])
                             else function(x, t) f(x, t, dt = dt[[t]]),
    proposal = function(f) if (takes_covar(f)) function(x, y_t, t, covar) f(x, y_t, t, covar = covar, dt = dt[[t]])
                           else function(x, y_t, t) f(x, y_t, t, dt = dt[[t]]),
    log_transition = function(f)
      if (takes_covar(f)) function(x_next, x, t, covar) f(x_next, x, t, covar = covar, dt = dt[[t]])
      else function(x_next, x, t) f(x_next, x, t, dt = dt[[t]]))
  for (part in dt_parts) {
    f <- parts[[part]]
    if (takes_dt(f)) model[[part]] <- forceAndCall(1L, wrap[[part]], f)
  }
  model
}

# A filter whose model is called as its filter called it, for paths() and
# covariate_model().
with_filter_dt <- function(f) {
  f$model <- with_dt(f$model, f$time)
  f
}

# From this many particles the filter takes its weighted sums and its ESS by
# crossprod(), one pass over W without a temporary (and without the copy of W
# that .C makes; under R's reference BLAS the same left-to-right sum as
# ess_R's); below it sum() of the products and ess_R cost less, as
# crossprod()'s call costs more than the products (bench/filter.R).
crossprod_from <- 1000L

# Filtered means and sds of particles shaped as x: a vector, or a matrix of a
# row per time.
state_rows <- function(nT, x) {
  if (!is.matrix(x)) return(rep(NA_real_, nT))
  matrix(NA_real_, nT, ncol(x), dimnames = list(NULL, colnames(x)))
}

# The times at which a filter has degenerated: its ESS below degenerate_ess,
# so that one particle holds most of the weight.  A filter of fewer than
# degenerate_from particles is not judged: there an ESS below 2 is common
# and says little.
degenerate_times <- function(ess, n) if (n < degenerate_from) integer(0) else which(ess < degenerate_ess)
degenerate_ess <- 2
degenerate_from <- 10L

# Where a filter degenerated, in a few words, or NULL if it did not: "the
# ESS was below 2 at 3 times, lowest 1.003 at t = 12".
degenerate_text <- function(pf, digits = 4) {
  k <- degenerate_times(pf$ess, pf$n)
  if (!length(k)) return(NULL)
  low <- k[which.min(pf$ess[k])]
  sprintf("the ESS was below %s at %s, lowest %s at t = %d", format(degenerate_ess), counted(length(k), "time"),
          format(pf$ess[[low]], digits = digits), low)
}

# The positions of the filters in the list that degenerated.
degenerate_runs <- function(filters)
  which(vapply(filters, function(pf) length(degenerate_times(pf$ess, pf$n)) > 0L, logical(1)))

# One warning for the filters (runs: their numbers, NULL for one filter) that
# degenerated, naming the runs and describing the first of them.
warn_degenerate <- function(filters, runs = NULL) {
  bad <- degenerate_runs(filters)
  if (!length(bad)) return(invisible())
  where <- if (is.null(runs)) ""
           else sprintf(" in %d of the %s (%s); in run %d", length(bad), counted(length(runs), "run"),
                        paste(runs[bad], collapse = ", "), runs[[bad[[1L]]]])
  warn("tavrin_degenerate", "particle_filter(): the weights degenerated%s: %s; the estimates there rest on about one particle",
       where, degenerate_text(filters[[bad[[1L]]]]))
}

warn_collapse <- function(t, run) {
  warn("tavrin_collapse", paste0("particle_filter(): the filter collapsed at t = %d%s: every particle has weight 0 ",
                                 "(log-density -Inf); loglik is -Inf and the later steps are NA"),
       t, if (is.null(run)) "" else sprintf(" in run %d", run))
}

# The one-run standard error of a filter's log-likelihood, from the eves of
# its particles at the last time (Lee and Whiteley 2018): with S_k the
# weight W of the particles that descend from particle k of the first time
# and m the independent draws of the population (the first, and each
# multinomial resampling),
#   1 - (n / (n - 1))^m (1 - sum_k S_k^2)
# estimates var(Z^ / Z), without bias under multinomial resampling, and
# log(1 + that) the variance of log Z^, as it is for a lognormal Z^ of mean
# Z.  The other methods draw the offspring with less spread, two children
# of one parent being rarer than under independent draws: their
# resamplings do not count in m (on the Nile the rms of the se came within
# 10 % of the sd of the log-likelihood both ways, where counting them made
# it 35 % low).  Where the population descends from one particle the sum
# is 1 and the estimate says nothing: NA, as for n = 1 or without eves.
loglik_se <- function(W, eve, resamplings, n, multinomial) {
  if (is.null(eve) || n < 2L) return(NA_real_)
  S <- rowsum(W, eve, reorder = FALSE)
  if (length(S) == 1L) return(NA_real_)
  m <- if (multinomial) resamplings + 1 else 1
  rel <- 1 - exp(m * log(n / (n - 1))) * (1 - sum(S^2))
  sqrt(log1p(max(rel, 0)))
}
