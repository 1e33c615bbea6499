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
#'     weights and the weighted mean and standard deviation of the state;
#'   \item resamples by `method` if the ESS is below `threshold * n`, drawing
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
#' `runs = R` runs R independent filters through
#' [future.apply::future_lapply()] with `future.seed = TRUE`: each run draws
#' from its own stream of random numbers, so under the same [set.seed()] the
#' runs are the same whatever [future::plan()] is set, sequential (the
#' default), `multisession` with any number of workers, or a cluster. The
#' functions, `y` and whatever they refer to are sent to the workers.
#' `runs = 1` runs in the calling session, on its own random numbers.
#'
#' @section Errors:
#' A function that gives a result of the wrong length or shape, a result that
#' is not numeric, `NA` or `NaN`, a log-density or `log_weight` of `+Inf`,
#' stops the filter with an error that names the function and the time.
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
#'   number from 0 (never) to 1 (whenever the weights are not all equal).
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
#'     \item{`resampled`}{`T` logicals, exactly `ess < threshold * n`;}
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
  n <- filter_count(n, "n")
  method <- filter_method(method)
  threshold <- filter_threshold(threshold)
  runs <- filter_count(runs, "runs")
  check_flag(progress, "progress")
  if (runs == 1L)
    return(with_bar(progress, model$nT, function(tick) run_filter(model, n, method, threshold, tick)))
  with_bar(progress, runs, function(tick) {
    filters <- future.apply::future_lapply(seq_len(runs), one_run, model = model, n = n, method = method,
                                           threshold = threshold, tick = tick, future.seed = TRUE,
                                           future.globals = user_globals(model), future.packages = "tavrin")
    structure(filters, class = "tavrin_filters")
  })
}

# Run number i of many: a filter, then a tick of the bar over the runs.
one_run <- function(i, model, n, method, threshold, tick) {
  filter <- run_filter(model, n, method, threshold)
  if (!is.null(tick)) tick()
  filter
}

# What the user's functions refer to beyond their arguments and the packages,
# by name.  A function made in the session's global environment travels to a
# worker without that environment, so the values it looks up there (the data,
# the model's parameters) are sent with the runs.
user_globals <- function(model) {
  found <- lapply(Filter(is.function, model[c("init", "transition", "log_density", "proposal")]), function(f)
    globals::cleanup(globals::globalsOf(f, envir = environment(f), mustExist = FALSE, recursive = TRUE)))
  found <- c(list(), do.call(c, unname(lapply(found, as.list))))
  found[!duplicated(names(found))]
}

# f(tick), where tick() advances a progress bar of the given number of steps,
# or is NULL when there is no bar.
with_bar <- function(progress, steps, f) {
  if (!progress) return(f(NULL))
  progressr::with_progress(f(progressr::progressor(steps = steps)), enable = TRUE)
}

# One filter over the times of the model: move, weigh, record, resample.
# lw holds the normalised log-weights carried to the next time, or NULL when
# they are equal (at the first time and after resampling), so that equal
# weights cost nothing.
run_filter <- function(model, n, method, threshold, tick = NULL) {
  nT <- model$nT
  x <- check_particles(model$init(n), n, NA, "init returned", 1L)
  cols <- if (is.matrix(x)) ncol(x)
  steps <- ess <- rep(NA_real_, nT)
  resampled <- rep(NA, nT)
  x_mean <- x_sd <- if (is.null(cols)) rep(NA_real_, nT) else
    matrix(NA_real_, nT, cols, dimnames = list(NULL, colnames(x)))
  lw <- NULL
  log_n <- log(n)
  code <- match(method, resample_methods)
  y <- model$y
  rows <- model$rows
  transition <- model$transition
  log_density <- model$log_density
  proposal <- model$proposal
  # A tick every 1 % of the times: a tick costs more than a step of a small filter.
  every <- max(1L, nT %/% 100L)
  for (t in seq_len(nT)) {
    y_t <- if (rows) y[t, ] else y[[t]]
    # Move.  A plain vector of n numbers is what check_particles() passes
    # unchanged; anything else goes to it, which decides.
    g <- NULL  # a proposal's log_weight
    if (t > 1L && !is.null(proposal)) {
      moved <- check_proposal(proposal(x, y_t, t), n, cols, t)
      x <- moved$x
      g <- moved$log_weight
    } else if (t > 1L) {
      x <- transition(x, t)
      if (!(is.null(cols) && is.double(x) && length(x) == n && is.null(attributes(x)) && !anyNA(x)))
        x <- check_particles(x, n, cols, "transition returned", t)
    }
    # Weigh, with the same shortcut before check_log_density().
    ld <- log_density(y_t, x, t)
    if (!(is.double(ld) && length(ld) == n && is.null(attributes(ld)) && !is.na(hi <- max(ld)) && hi < Inf))
      ld <- check_log_density(ld, n, "log_density returned", t)
    g <- if (is.null(g)) ld else g + ld
    a <- if (is.null(lw)) g else lw + g
    top <- max(a)
    if (top == -Inf) {
      warn_collapse(t)
      steps[t] <- -Inf
      lw <- a
      break
    }
    e <- exp(a - top)
    s <- sum(e)
    W <- e / s
    lz <- top + log(s)  # log sum_k exp(a_k)
    steps[t] <- if (is.null(lw)) lz - log_n else lz  # log sum_k W_k exp(g_k), W carried from t - 1
    ess[t] <- .C(ess_R, n, W, 0, NAOK = TRUE)[[3L]]
    if (is.null(cols)) {
      m <- sum(W * x)
      x_mean[t] <- m
      x_sd[t] <- sqrt(sum(W * (x - m)^2))
    } else {
      m <- colSums(W * x)  # W runs down each column
      x_mean[t, ] <- m
      x_sd[t, ] <- sqrt(colSums(W * (x - rep(m, each = n))^2))
    }
    resampled[t] <- ess[t] < threshold * n
    if (resampled[t]) {
      # W adds up to 1 within rounding, far inside the tolerance of
      # resample(), which would pass it to resample_R as it is.
      ids <- .C(resample_R, n, W, n, integer(n), code,
                NAOK = TRUE)[[4L]] + 1L
      x <- if (is.null(cols)) x[ids] else x[ids, , drop = FALSE]
      lw <- NULL
    } else {
      lw <- a - lz
    }
    if (!is.null(tick) && (t %% every == 0L || t == nT)) tick(amount = if (t %% every == 0L) every else t %% every)
  }
  structure(list(loglik = sum(steps, na.rm = TRUE), loglik_steps = steps, ess = ess, resampled = resampled,
                 mean = x_mean, sd = x_sd, n = n, method = method, threshold = threshold,
                 guided = !is.null(model$proposal), particles = x,
                 log_weights = if (is.null(lw)) rep(-log_n, n) else lw, y = model$y_given, time = model$time),
            class = "tavrin_filter")
}

warn_collapse <- function(t) {
  warning(sprintf(paste0("particle_filter(): the filter collapsed at t = %d: every particle has weight 0 ",
                         "(log-density -Inf); loglik is -Inf and the later steps are NA"), t), call. = FALSE)
}
