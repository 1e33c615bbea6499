#' Forecasts from a particle filter
#'
#' The state, and the observation where the model has an `observe` part,
#' `1, ..., h` times past the data: the filter's final particles, weighted
#' by their final weights, moved on by the model's `transition(x, t)` (and
#' observed by `observe(x, t)`) at `t = T + 1, ..., T + h`, with no weighing
#' and no resampling. Each forecast is a weighted sample of its
#' distribution given the data, and its figures are the weighted mean,
#' standard deviation and quantiles. A `transition` that takes `dt` is
#' given the filter's spacing, which its times must keep (see
#' [particle_filter()]). It draws from R's generator: under
#' [set.seed()] it gives the same forecasts again. A filter of [cpp_model()]
#' forecasts by the model's R functions of its compiled parts.
#'
#' @param object a filter of [particle_filter()], not one that collapsed.
#' @param h the number of times past the data: a whole number from 1.
#' @param level the probability between the two quantiles, from 0 to 1.
#' @param ... nothing (any argument is an error).
#' @return A data frame of a row per time and component: `h` (the steps
#'   past the data), `t` (`T + h`), `time` (the filter's last time plus `h`
#'   times its spacing where its times are evenly spaced, else `NA`),
#'   `component` (`"state"`, or `"state.<name>"` for each column of a state
#'   of several components, and `"observation"` or `"observation.<name>"`),
#'   `mean`, `sd`, and `lower` and `upper`, the weighted quantiles at
#'   \eqn{(1 - level) / 2}{(1 - level) / 2} and \eqn{(1 + level) / 2}{(1 + level) / 2}.
#' @seealso [kalman_filter()] for the exact forecasts of a linear Gaussian
#'   model.
#' @examples
#' m <- state_space_model(init = function(n) rnorm(n, 1120, 100),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   observe = function(x, t) rnorm(length(x), x, sqrt(15099)))
#' set.seed(1)
#' pf <- particle_filter(Nile, m, n = 500)
#' predict(pf, h = 3)
#' @importFrom stats predict
#' @export
predict.tavrin_filter <- function(object, h = 1, level = 0.95, ...) {
  unknown_arguments("predict", ...)
  caller <- "predict"
  h <- check_count(h, "h", from = 1, caller)
  if (!is.numeric(level) || length(level) != 1L || is.na(level) || level <= 0 || level >= 1)
    fail("predict(): 'level' must be a number between 0 and 1, not %s", describe(level))
  if (object$loglik == -Inf) fail("predict(): the filter collapsed; it has no particles of positive weight to go on from")
  model <- unclass(object$model)
  ahead <- vapply(seq_len(h), function(k) next_time(object$time, k), numeric(1))
  if (takes_dt(model$transition) && anyNA(ahead))
    fail(paste0("predict(): the model's transition takes 'dt', and the filter's times are not evenly spaced, so ",
                "the times past the data are not known"))
  model <- unclass(with_dt(model, c(object$time, ahead)))
  if (!is.function(model$transition))
    fail("predict(): the filter's model has no 'transition' to move the particles past the data")
  if (!is.null(object$covariates) && (takes_covar(model$transition) || takes_covar(model$observe)))
    fail("predict(): the model's transition or observe takes covariates, which are not known past the data")
  x <- object$particles
  n <- object$n
  w <- exp(object$log_weights - max(object$log_weights))
  w <- w / sum(w)
  cols <- if (is.matrix(x)) ncol(x)
  nT <- length(object$ess)
  probs <- c((1 - level) / 2, (1 + level) / 2)

  ctx <- user_context(caller)
  rows <- vector("list", h)
  first_y <- NULL
  with_context(ctx, for (k in seq_len(h)) {
    t <- nT + k
    ctx$t <- t
    x <- check_particles(in_user(ctx, "transition", model$transition(x, t)), n, cols, "transition returned", t)
    out <- weighted_figures(x, w, probs, "state")
    if (is.function(model$observe)) {
      y <- check_observations(in_user(ctx, "observe", model$observe(x, t)), n, first_y, t)
      if (k == 1L) first_y <- y
      out <- rbind(out, weighted_figures(y, w, probs, "observation"))
    }
    rows[[k]] <- cbind(h = k, t = t, time = ahead[[k]], out)
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The weighted mean, sd and two quantiles of each column of v (or of v), a
# row each, named prefix or prefix.<column>.  A quantile is the least value
# whose cumulative weight reaches its probability.
weighted_figures <- function(v, w, probs, prefix) {
  v <- as.matrix(v)
  names <- figure_names(v, prefix)
  figures <- vapply(seq_len(ncol(v)), function(j) {
    u <- v[, j]
    ok <- !is.na(u)
    u <- u[ok]
    wj <- w[ok] / sum(w[ok])
    m <- sum(wj * u)
    o <- order(u)
    cw <- cumsum(wj[o])
    q <- u[o][pmin(findInterval(probs * cw[[length(cw)]], cw, left.open = TRUE) + 1L, length(u))]
    c(m, sqrt(sum(wj * (u - m)^2)), q)
  }, numeric(4))
  data.frame(component = names, mean = figures[1L, ], sd = figures[2L, ], lower = figures[3L, ],
             upper = figures[4L, ], stringsAsFactors = FALSE)
}

# The components of v, a vector or the columns of a matrix: prefix for a
# vector, else prefix.<column name> or prefix.<column number>.
figure_names <- function(v, prefix) {
  if (!is.matrix(v) || (ncol(v) == 1L && is.null(colnames(v)))) return(prefix)
  paste(prefix, if (is.null(colnames(v))) seq_len(ncol(v)) else colnames(v), sep = ".")
}

# The mean and sd of each component of v (n values, or n rows) under the
# weights W (adding up to 1; NULL: equal), as a 2 x components matrix named
# by figure_names().  An NA value leaves its weight to the others of its
# column; a column all NA has figures NA.
weighted_moments <- function(v, W, prefix) {
  names <- figure_names(v, prefix)
  v <- as.matrix(v)
  n <- nrow(v)
  out <- vapply(seq_len(ncol(v)), function(j) {
    u <- v[, j]
    w <- if (is.null(W)) rep(1 / n, n) else W
    if (anyNA(u)) {
      ok <- !is.na(u)
      if (!any(ok)) return(c(NA_real_, NA_real_))
      u <- u[ok]
      w <- w[ok] / sum(w[ok])
    }
    m <- sum(w * u)
    c(m, sqrt(sum(w * (u - m)^2)))
  }, numeric(2))
  matrix(out, 2L, dimnames = list(c("mean", "sd"), names))
}

# The one-step predictive figures the loop kept (ahead: a list of T, each
# the weighted_moments() of the state and of the observations, NULL at the
# times it did not reach) as a data frame of a row per time and component;
# log_density is the increment of the log-likelihood at the time, the
# predictive log-density of y_t given the observations before it.
predictive_frame <- function(ahead, t0, time, steps) {
  nT <- length(ahead)
  first <- ahead[[1L]]
  names <- c(colnames(first$x), colnames(first$y))
  k <- length(names)
  M <- matrix(NA_real_, 2L, k * nT)
  for (i in which(!vapply(ahead, is.null, logical(1)))) M[, (i - 1L) * k + seq_len(k)] <- cbind(ahead[[i]]$x, ahead[[i]]$y)
  data.frame(t = rep(t0 + seq_len(nT), each = k), time = rep(time, each = k), component = rep(names, nT),
             mean = M[1L, ], sd = M[2L, ], log_density = rep(steps, each = k), stringsAsFactors = FALSE)
}

# The time k steps past the last of `time`, where its times are evenly
# spaced; else NA.
next_time <- function(time, k) {
  nT <- length(time)
  if (nT < 2L) return(time[[nT]] + k)
  step <- diff(time)
  if (max(abs(step - step[[1L]])) > 1e-8 * max(1, abs(step[[1L]]))) return(NA_real_)
  time[[nT]] + k * step[[1L]]
}
