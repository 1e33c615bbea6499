#' Run a particle filter
#'
#' A sequential importance resampling filter over the observations `y`, built
#' from three functions of your model: the first state, a move of the state
#' from one time to the next, and the log-density of an observation given the
#' state. It resamples only when the effective sample size ([ess()]) of the
#' weights falls below `threshold * n`, and estimates the log-likelihood of
#' the data as it goes.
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
#'     and standard deviation of the state;
#'   \item resamples by `method` if the ESS is below `threshold * n` (with
#'     `threshold = 1`, whenever the weights are not all equal), drawing
#'     exactly what `resample(W, n, method)` draws from the new normalised
#'     weights `W`, and resets the weights to equal.
#' }
#' The exponential of `loglik` is an unbiased estimate of the likelihood.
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
#' @section Errors:
#' A function that gives a result of the wrong length or shape, a result that
#' is not numeric, `NA`, `NaN`, an infinite particle, a log-density or
#' `log_weight` of `+Inf`,
#' stops the filter with an error that names the function and the time.
#' An error inside one of your functions stops the filter with an error
#' that names the function and the time (and the run, for many runs), such
#' as \dQuote{transition() failed at t = 37 (run 3): boom}; the original
#' condition is kept as its `parent`.
#' When every particle's weight is 0 at some time `t` (every log-density
#' `-Inf`), the filter has collapsed: it warns, naming `t`, and gives
#' `loglik = -Inf`, an increment of `-Inf` at `t` and `NA` for the ESS, means
#' and sds from `t` on.
#'
#' @param y the observations: a vector (one per time), a matrix or numeric
#'   data frame (a row per time) or a list (an element per time). Its
#'   elements may be anything `log_density` understands, `NA` included.
#' @param init `function(n)`: `n` draws of the state at the first time,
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
#' @param runs the number of independent filters to run: a whole number from
#'   1.
#' @param progress `TRUE` for a progress bar over the times (or over the
#'   runs), through \pkg{progressr}; off by default when R is not interactive.
#' @return For `runs = 1`, an object of class `"tavrin_filter"`: a list of
#'   \describe{
#'     \item{`loglik`}{the estimate of the log-likelihood, the sum of the
#'       increments;}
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
#'     \item{`y`, `time`}{the observations, and their times (those of a
#'       time series, else `1:T`).}
#'   }
#'   For `runs > 1`, an object of class `"tavrin_filters"`: a list of the
#'   `runs` filters. See [tavrin_filter] for the methods of both.
#' @seealso [tavrin_filter] for `print()`, `logLik()`, `as.data.frame()`,
#'   `plot()` and `summary()`; [resample()] and [ess()], the steps inside.
#' @examples
#' # The Nile flow under a local-level model with StructTS's variances
#' y <- as.numeric(Nile)
#' set.seed(1)
#' pf <- particle_filter(y,
#'   init = function(n) rnorm(n, y[1], sqrt(1e4 * var(y))),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   n = 500)
#' pf
#' logLik(pf)
#' head(as.data.frame(pf))
#'
#' # 8 runs, on whatever future::plan() is set
#' set.seed(1)
#' runs <- particle_filter(y, function(n) rnorm(n, y[1], sqrt(1e4 * var(y))),
#'   function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE), n = 200, runs = 8)
#' summary(runs)
#' @export
particle_filter <- function(y, init, transition, log_density, n = 1000, method = "systematic",
                            threshold = 0.5, proposal = NULL, runs = 1, progress = interactive()) {
  model <- filter_model(y, init, if (is.null(proposal)) transition, log_density, proposal)
  n <- check_count(n, "n", from = 1)
  code <- method_code(method)
  threshold <- filter_threshold(threshold)
  runs <- check_count(runs, "runs", from = 1)
  check_flag(progress, "progress")
  if (runs == 1L)
    return(with_bar(progress, model$nT, function(tick) run_filter(NULL, model, n, code, threshold, tick)))
  with_bar(progress, runs, function(tick) {
    filters <- parallel_runs(seq_len(runs), run_filter, model = model, n = n, code = code, threshold = threshold,
                             seeds = run_seeds(runs), tick = tick,
                             globals = user_globals(model[c("init", "transition", "log_density", "proposal")]))
    structure(filters, class = "tavrin_filters")
  })
}

# f(tick), where tick() advances a progress bar of the given number of steps,
# or is NULL when there is no bar.
with_bar <- function(progress, steps, f) {
  if (!progress) return(f(NULL))
  progressr::with_progress(f(progressr::progressor(steps = steps)), enable = TRUE)
}

# One filter over the times of the model (run: its number among many, or
# NULL): move, weigh, record, resample.  lw holds the normalised log-weights
# carried to the next time, or NULL when they are equal (at the first time
# and after resampling).  An error inside a user's function is re-signalled
# with the function's name, the time and the run; fn names the user's
# function being called, NULL between calls.
run_filter <- function(run, model, n, code, threshold, tick = NULL) {
  nT <- model$nT
  y <- model$y
  rows <- model$rows
  transition <- model$transition
  log_density <- model$log_density
  proposal <- model$proposal
  steps <- ess <- rep(NA_real_, nT)
  resampled <- rep(NA, nT)
  log_n <- log(n)
  lw <- NULL
  every <- max(1L, nT %/% 100L)  # the bar advances every 1 % of the times
  t <- 1L
  fn <- NULL
  withCallingHandlers({
    fn <- "init"
    x <- model$init(n)
    fn <- NULL
    x <- check_particles(x, n, NA, "init returned", 1L)
    cols <- if (is.matrix(x)) ncol(x)
    x_mean <- x_sd <- if (is.null(cols)) rep(NA_real_, nT) else
      matrix(NA_real_, nT, cols, dimnames = list(NULL, colnames(x)))
    for (t in seq_len(nT)) {
      y_t <- if (rows) y[t, ] else y[[t]]

      # Move: the proposal's log_weight, if any, is the first part of g.
      g <- NULL
      if (t > 1L && !is.null(proposal)) {
        fn <- "proposal"
        moved <- proposal(x, y_t, t)
        fn <- NULL
        moved <- check_proposal(moved, n, cols, t)
        x <- moved$x
        g <- moved$log_weight
      } else if (t > 1L) {
        fn <- "transition"
        x <- transition(x, t)
        fn <- NULL
        # A plain vector of n finite numbers is what check_particles() passes unchanged.
        if (!(is.null(cols) && is.double(x) && length(x) == n && is.null(attributes(x)) && is.finite(sum(x))))
          x <- check_particles(x, n, cols, "transition returned", t)
      }

      # Weigh: a = the log-weights carried from t - 1 plus g.
      fn <- "log_density"
      ld <- log_density(y_t, x, t)
      fn <- NULL
      if (!(is.double(ld) && length(ld) == n && is.null(attributes(ld)) && !is.na(hi <- max(ld)) && hi < Inf))
        ld <- check_log_density(ld, n, "log_density returned", t)
      g <- if (is.null(g)) ld else g + ld
      a <- if (is.null(lw)) g else lw + g
      top <- max(a)
      if (top == -Inf) {
        warn_collapse(t, run)
        steps[t] <- -Inf
        lw <- a
        break
      }
      e <- exp(a - top)
      s <- sum(e)
      W <- e / s
      lz <- top + log(s)  # log sum_k exp(a_k)

      # Record: the increment log sum_k W_k exp(g_k), W carried from t - 1;
      # the ESS, exactly n for equal weights; the weighted mean and sd.
      steps[t] <- if (is.null(lw)) lz - log_n else lz
      equal <- top == min(a)
      ess[t] <- if (equal) n else .C(ess_R, n, W, 0, NAOK = TRUE)[[3L]]
      if (is.null(cols)) {
        m <- sum(W * x)
        x_mean[t] <- m
        x_sd[t] <- sqrt(sum(W * (x - m)^2))
      } else {
        m <- colSums(W * x)  # W runs down each column
        x_mean[t, ] <- m
        x_sd[t, ] <- sqrt(colSums(W * (x - rep(m, each = n))^2))
      }

      # Resample when the ESS is below threshold * n; at threshold 1, whenever
      # the weights are not all equal, whatever rounding made of their ESS.
      resampled[t] <- !equal && (ess[t] < threshold * n || threshold == 1)
      if (resampled[t]) {
        # W adds up to 1 within rounding, as resample_R takes it; -1: as in resample().
        ids <- .C(resample_R, n, W, n, rep.int(-1L, n), code, NAOK = TRUE)[[4L]] + 1L
        if (ids[[n]] < 1L) out_of_memory("particle_filter", n, t)
        x <- if (is.null(cols)) x[ids] else x[ids, , drop = FALSE]
        lw <- NULL
      } else {
        lw <- a - lz
      }
      if (!is.null(tick) && (t %% every == 0L || t == nT)) tick(amount = if (t %% every == 0L) every else t %% every)
    }
  }, error = function(e) stop(filter_error(e, fn, t, run)))
  structure(list(loglik = sum(steps, na.rm = TRUE), loglik_steps = steps, ess = ess, resampled = resampled,
                 mean = x_mean, sd = x_sd, n = n, method = resample_methods[[code]], threshold = threshold,
                 guided = !is.null(proposal), particles = x,
                 log_weights = if (is.null(lw)) rep(-log_n, n) else lw, y = model$y_given, time = model$time),
            class = "tavrin_filter")
}

# An error at time t of a filter: from the user's function fn (NULL: from the
# filter itself), or one of the filter's own checks, which already names the
# function and the time.  The run is named when there are many.
filter_error <- function(e, fn, t, run) {
  in_run <- if (is.null(run)) "" else sprintf(" (run %d)", run)
  message <- if (inherits(e, "tavrin_error")) paste0(conditionMessage(e), in_run)
             else sprintf("%s at t = %d%s: %s", if (is.null(fn)) "particle_filter() failed" else paste0(fn, "() failed"),
                          t, in_run, conditionMessage(e))
  tavrin_error(message, parent = e, class = "tavrin_run_error")
}

warn_collapse <- function(t, run) {
  warning(sprintf(paste0("particle_filter(): the filter collapsed at t = %d%s: every particle has weight 0 ",
                         "(log-density -Inf); loglik is -Inf and the later steps are NA"),
                  t, if (is.null(run)) "" else sprintf(" in run %d", run)), call. = FALSE)
}
