#' Go on filtering with new observations
#'
#' `update(filter, y)` continues a filter of [particle_filter()] over the new
#' observations `y`, from its last particles and log-weights, with the
#' model's functions and the settings it was run with (`n`, `method`,
#' `threshold`, `proposal`, `record`, `history`), which the filter keeps.
#' It gives the filter over all the observations, the old and the new, as
#' `update()` of a model that takes more data gives the fit to all of it.
#'
#' The new times follow the old: the user's functions see `t` from `T + 1`
#' on, and the increments, ESS, means and sds, `recorded` and the history
#' are the old ones followed by the new. The log-likelihood is the sum of
#' all the increments. The times of a time series go on at its frequency;
#' `y` may then be a plain vector or a series that starts at the time after
#' the filter's last.
#'
#' @section The same filter:
#' Filtering `y[1:50]` and then updating with `y[51:100]` draws the same
#' random numbers, in the same order, as filtering `y[1:100]` at once: under
#' one [set.seed()], and as long as nothing else draws from the generator in
#' between, the two give the same filter, down to the last bit. For many
#' runs, `update()` goes on with each run on its own stream, where the run
#' left it, so the runs are again those of `y[1:100]`, whatever
#' [future::plan()] is set (the session's generator is not used). `update()`
#' of one of many runs, `update(runs[[2]], y)`, draws from the session's
#' generator instead.
#'
#' @param object a filter of [particle_filter()], or many runs of one.
#' @param y the new observations, of the kind the filter's are: a vector, a
#'   matrix or data frame with the same columns, or a list.
#' @param ... unused: the model and the settings are those of the filter,
#'   and any other argument is an error.
#' @param progress `TRUE` for a progress bar over the new times (or over the
#'   runs), as in [particle_filter()].
#' @return The filter (or the runs) over all the observations, of the class
#'   of `object`.
#' @seealso [particle_filter()].
#' @examples
#' y <- as.numeric(Nile)
#' model <- list(init = function(n) rnorm(n, y[1], 300),
#'   transition = function(x, t) x + rnorm(length(x), 0, 38),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE))
#' set.seed(1)
#' first <- particle_filter(y[1:60], model$init, model$transition, model$log_density, n = 500)
#' all <- update(first, y[61:100])
#' set.seed(1)
#' at_once <- particle_filter(y, model$init, model$transition, model$log_density, n = 500)
#' identical(all$loglik, at_once$loglik)   # TRUE
#' @importFrom stats update
#' @export
update.tavrin_filter <- function(object, y, ..., progress = interactive()) {
  unknown_arguments("update", ...)
  check_flag(progress, "progress", "update")
  if (missing(y)) fail("update(): 'y' is missing: give the new observations to filter")
  data <- continued_data(object, y)
  start <- start_of(object, NULL)
  join_filter(object, run_filters(data, object$model, continued_settings(object), progress, starts = list(start)))
}

#' @rdname update.tavrin_filter
#' @export
update.tavrin_filters <- function(object, y, ..., progress = interactive()) {
  unknown_arguments("update", ...)
  check_flag(progress, "progress", "update")
  if (missing(y)) fail("update(): 'y' is missing: give the new observations to filter")
  data <- continued_data(object[[1L]], y)
  runs <- seq_along(object)
  starts <- lapply(runs, function(run) start_of(object[[run]], run))
  streams <- lapply(object, `[[`, "stream")
  if (any(vapply(streams, is.null, logical(1))))
    fail("update(): the runs keep no random streams to go on from; run particle_filter(runs = ) again")
  more <- run_filters(data, object[[1L]]$model, continued_settings(object[[1L]]), progress, runs = runs,
                      seeds = streams, starts = starts)
  structure(Map(join_filter, object, more), class = "tavrin_filters")
}

# The settings a filter ran with, as filter_settings() makes them.
continued_settings <- function(f)
  filter_settings(f$n, f$method, f$threshold, !is.null(f$history), f$record, "update", !is.null(f$predictive))

# The new observations y of a filter that keeps its model, checked as the
# filter's own were.
continued_data <- function(f, y) {
  if (!inherits(f$model, "tavrin_model"))
    fail("update(): the filter keeps no model to go on with; run it again with particle_filter()")
  if (isTRUE(f$threaded))
    fail(paste0("update(): a filter run with 'threads' cannot go on with new observations, its streams being ",
                "those of its C++ loop; run particle_filter() again over all the observations"))
  check_same_kind(f$y, y)
  # The user's functions take the columns by place: new columns of the same
  # names go in the order of the old.
  if (!is.null(colnames(f$y)) && !is.null(colnames(y))) y <- y[, colnames(f$y), drop = FALSE]
  data <- filter_data(y, "update", f$times)
  last <- f$time[[length(f$time)]]
  if (has_time_column(y, f$times) && data$time[[1L]] < last)
    fail("update(): 'y' has a column '%s' from %s, before the filter's last time, %s", time_name(f$times),
         format(data$time[[1L]]), format(last))
  data
}

# What run_filter() goes on from: the times filtered, the last particles,
# their log-weights (NULL when the filter resampled at the last time, as
# run_filter() carries them), the parents drawn then and the number of
# values record() gives.
start_of <- function(f, run) {
  nT <- length(f$ess)
  if (!is.null(f$covariates))
    fail("update(): the filter was run with covariates, which are not known past its data; run particle_filter() again")
  if (is.na(f$ess[[nT]]))
    fail("update(): the filter%s collapsed at t = %d; it cannot go on", if (is.null(run)) "" else sprintf(" of run %d", run),
         which.max(is.na(f$ess)))
  resampled <- f$resampled[[nT]]
  list(t = nT, time = f$time, x = f$particles, lw = if (!resampled) f$log_weights,
       parents = if (resampled) f$history$final_ancestors,
       width = if (!is.null(f$recorded)) NCOL(f$recorded), eves = f$eves, resamplings = sum(f$resampled))
}

# A filter over old observations followed by one over the new: the results
# of each time, one after the other; the last particles, the functions and
# the settings of the second.
join_filter <- function(old, new) {
  f <- new
  f$loglik_steps <- c(old$loglik_steps, new$loglik_steps)
  f$loglik <- sum(f$loglik_steps, na.rm = TRUE)
  f$ess <- c(old$ess, new$ess)
  f$resampled <- c(old$resampled, new$resampled)
  f$mean <- join_rows(old$mean, new$mean)
  f$sd <- join_rows(old$sd, new$sd)
  f$y <- join_observations(old$y, new$y)
  f$time <- observation_times(f$y, length(f$ess), f$times)
  if (!is.null(old$recorded)) f$recorded <- join_rows(old$recorded, new$recorded)
  if (!is.null(old$predictive)) {
    f$predictive <- rbind(old$predictive, new$predictive)
    f$predictive$time <- rep(f$time, each = nrow(f$predictive) %/% length(f$time))  # the new ones go on from the old
  }
  if (!is.null(old$history))
    f$history <- list(particles = c(old$history$particles, new$history$particles),
                      log_weights = rbind(old$history$log_weights, new$history$log_weights),
                      ancestors = rbind(old$history$ancestors, new$history$ancestors),
                      final_ancestors = new$history$final_ancestors)
  f
}

join_rows <- function(a, b) if (is.matrix(a)) rbind(a, b) else c(a, b)

# The kind of observations a filter has (a vector, a matrix or a data frame
# of so many columns, a list), which new observations must share, with the
# same column names where both name their columns: rbind() joins a data
# frame only to a data frame, and matches the columns by name.
check_same_kind <- function(old, new) {
  kind <- function(y) if (is.data.frame(y)) sprintf("a data frame of %d columns", ncol(y))
                      else if (is.matrix(y)) sprintf("a matrix of %d columns", ncol(y))
                      else if (is.list(y)) "a list" else "a vector"
  named <- !is.null(colnames(old)) && (is.data.frame(old) || !is.null(colnames(new)))
  if (!identical(kind(old), kind(new)) || (named && !setequal(colnames(old), colnames(new))))
    fail("update(): 'y' must be %s%s, as the filter's observations are, not %s", kind(old),
         if (named) sprintf(" named %s", paste(colnames(old), collapse = ", ")) else "",
         if (!is.null(colnames(new)) && identical(kind(old), kind(new)))
           sprintf("one named %s", paste(colnames(new), collapse = ", ")) else describe(new))
  if (stats::is.ts(old) && stats::is.ts(new)) {
    f <- stats::frequency(old)
    after <- stats::tsp(old)[[2L]] + 1 / f
    if (stats::frequency(new) != f || abs(stats::tsp(new)[[1L]] - after) > getOption("ts.eps") / f)
      fail("update(): 'y' is a time series from %s at frequency %s; the filter's observations go on from %s at frequency %s",
           format(stats::tsp(new)[[1L]]), format(stats::frequency(new)), format(after), format(f))
  }
}

# Old observations followed by new ones; a time series goes on from its
# start at its frequency.
join_observations <- function(old, new) {
  if (stats::is.ts(old)) {
    values <- if (is.matrix(old)) rbind(unclass(old), unclass(new)) else c(unclass(old), unclass(new))
    attr(values, "tsp") <- NULL
    return(stats::ts(values, start = stats::tsp(old)[[1L]], frequency = stats::frequency(old)))
  }
  if (is.data.frame(old)) {
    # A column of a time series, as data.frame(flow = Nile) keeps it, takes
    # no new rows: its numbers do.
    untimed <- function(d) { d[] <- lapply(d, function(v) if (stats::is.ts(v)) as.vector(v) else v); d }
    return(rbind(untimed(old), untimed(new)))
  }
  if (is.matrix(old)) rbind(old, new) else c(old, new)
}
