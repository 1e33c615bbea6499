#' Paths of the state given all the data
#'
#' Draws `k` trajectories of the state over all the times of a filter from
#' its history, each a draw from the filter's estimate of the distribution
#' of the whole path given all the observations (the smoothing
#' distribution).
#'
#' @section Methods:
#' \describe{
#'   \item{`"genealogy"`}{draws `k` particles at the last time by their
#'     weights and follows their recorded parents back to the first time. It
#'     costs \eqn{O(kT)} and needs nothing beyond the history, but the
#'     genealogy collapses going back: far from the last time all the paths
#'     go through a few particles, or one (`plot()` of the filter shows how
#'     many), so the paths are good near the last times only.}
#'   \item{`"backward"`}{backward simulation (forward filtering, backward
#'     sampling): draws the last state by its weights, then at each earlier
#'     time \eqn{t} draws particle \eqn{i} of time \eqn{t} with weight
#'     \eqn{\propto W_t(i) f(x^*_{t+1} | x_t(i))}{W_t(i) f(x*_(t+1) | x_t(i))},
#'     where \eqn{x^*_{t+1}}{x*_(t+1)} is the state the path has at
#'     \eqn{t + 1} and \eqn{f} is the model's transition density, which
#'     `log_transition` gives (by default the `log_transition` of the
#'     filter's model, see [state_space_model()]). Its paths do not collapse; each costs
#'     \eqn{T - 1} calls of `log_transition` on the `n` particles, so the `k`
#'     paths cost \eqn{O(knT)}. It is right for guided filters too, since it
#'     uses the model's transition density and not the proposal's.}
#' }
#' Either way the paths are independent draws given the filter; they run
#' through the particles that the history keeps (`history$particles[[t]]`,
#' weighed by `exp(history$log_weights[t, ])`).
#'
#' @section Random numbers:
#' Each path's particle at the last time, and each backward draw, takes one
#' uniform number from R's generator and maps it through the running totals
#' of the normalised weights, as [inverse_cdf()] does (so each is a
#' multinomial draw of one particle): `k` numbers for the last time, then
#' `k` for each earlier time with `"backward"`. [set.seed()] makes the paths
#' reproducible, and under one seed the two methods give the paths the same
#' states at the last time.
#'
#' @param filter a filter of [particle_filter()] run with `history = TRUE`,
#'   or many runs of one (`runs > 1`).
#' @param k the number of paths: a whole number from 1.
#' @param method `"genealogy"` (the default) or `"backward"` (see Methods);
#'   a name may be abbreviated.
#' @param log_transition for `"backward"` only (with the genealogy it is an
#'   error; `NULL` takes the filter's model's): `function(x_next, x, t)`, the
#'   log-density \eqn{\log f(x_{next} | x)}{log f(x_next | x)} of moving to
#'   the one state `x_next` at time `t` from each of the `n` particles `x` at
#'   time `t - 1`: `n` numbers, `-Inf` allowed. `x` is shaped as the
#'   particles (a vector, or an `n`-row matrix), and `x_next` as one of them
#'   (a number, or a 1-row matrix with the particles' column names), so that
#'   code written for the particles works on it. Vectorise it over `x`: it
#'   is called `k (T - 1)` times.
#' @param ... unused; any other argument is an error.
#' @return For one filter, the paths: a `T x k` matrix for a scalar state,
#'   or a `T x d x k` array (time, component, path) for a state of `d`
#'   components, the components named as the particles' columns, of class
#'   `"tavrin_paths"` (it indexes as the matrix or array it is, and `[`
#'   gives a plain one), with the filter's times as the attribute `time`:
#'   `plot()` draws a panel per component against time, and
#'   `as.data.frame()` gives a row per path and time (`path`, `time`, and
#'   `value` or a column per component). For runs, a list of those, one per
#'   run.
#' @seealso [particle_filter()] with `history = TRUE`; [tavrin_filter] for
#'   `plot()`, which shows the collapse of the genealogy.
#' @examples
#' # The Nile under a local-level model
#' y <- as.numeric(Nile)
#' q <- 1469
#' set.seed(1)
#' pf <- particle_filter(y, function(n) rnorm(n, y[1], 300),
#'   function(x, t) x + rnorm(length(x), 0, sqrt(q)),
#'   function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   n = 500, history = TRUE)
#' smoothed <- paths(pf, k = 50, method = "backward",
#'   log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(q), log = TRUE))
#' dim(smoothed)                       # 100 times, 50 paths
#' head(cbind(filtered = pf$mean, smoothed = rowMeans(smoothed)))
#' matplot(pf$time, smoothed[, 1:5], type = "l", lty = 1, xlab = "year", ylab = "level")
#' @export
paths <- function(filter, ...) UseMethod("paths")

#' @rdname paths
#' @export
paths.tavrin_filter <- function(filter, k = 1, method = c("genealogy", "backward"), log_transition = NULL, ...) {
  how <- path_settings(k, method, log_transition, covariate_model(with_filter_dt(filter)), ...)
  filter_paths(filter, how, NULL)
}

#' @rdname paths
#' @export
paths.tavrin_filters <- function(filter, k = 1, method = c("genealogy", "backward"), log_transition = NULL, ...) {
  how <- path_settings(k, method, log_transition, covariate_model(with_filter_dt(filter[[1L]])), ...)
  lapply(seq_along(filter), function(run) filter_paths(filter[[run]], how, run))
}

# The ways of drawing paths, by name, the first the default.  Each is
# function(h, final, transition_at): the particle of each path at each time,
# a T x k matrix of indices into h$particles[[t]], from the history h and the
# k particles `final` drawn at the last time; transition_at(x_next, x, t) is
# the user's log_transition, checked.
path_methods <- list()

# Each path's parent at t is the parent that the history recorded for its
# particle at t + 1.
path_methods$genealogy <- function(h, final, transition_at) {
  nT <- length(h$particles)
  ids <- matrix(0L, nT, length(final))
  ids[nT, ] <- final
  for (t in rev(seq_len(nT - 1L))) ids[t, ] <- h$ancestors[t + 1L, ids[t + 1L, ]]
  ids
}

# Each path's particle at t is drawn from W_t(i) f(x*_{t+1} | x_t(i)), the
# weights at t times the density of moving to the path's state at t + 1,
# one uniform for each path at each time.
path_methods$backward <- function(h, final, transition_at) {
  nT <- length(h$particles)
  k <- length(final)
  n <- ncol(h$log_weights)
  ids <- matrix(0L, nT, k)
  ids[nT, ] <- final
  rows <- is.matrix(h$particles[[1L]])
  for (t in rev(seq_len(nT - 1L))) {
    x <- h$particles[[t]]
    to <- h$particles[[t + 1L]]
    lw <- h$log_weights[t, ]
    u <- stats::runif(k)
    for (j in seq_len(k)) {
      x_next <- if (rows) to[ids[t + 1L, j], , drop = FALSE] else to[[ids[t + 1L, j]]]
      lt <- transition_at(x_next, x, t + 1L)
      w <- normalised_weights(lw + lt, TRUE, n)
      # renormalize_R makes every weight NaN when a log-weight is NA, NaN or
      # +Inf, or when every one is -Inf: only then are the numbers of lt
      # checked, and if they pass, every backward weight is 0.
      if (is.na(w[[1L]])) {
        check_log_density(lt, n, "paths(): log_transition returned", t + 1L)
        fail(paste0("paths(): every backward weight is 0 at t = %d (path %d): log_transition gives -Inf at t = %d ",
                    "from every particle of positive weight at t = %d"), t, j, t + 1L, t)
      }
      ids[t, j] <- map_point(w, u[[j]], n, "paths", t)
    }
  }
  ids
}

# The checked arguments of paths(): k, the method's function and the user's
# log_transition, by default the filter's model's.
path_settings <- function(k, method, log_transition, model, ...) {
  unknown_arguments("paths", ...)
  k <- check_count(k, "k", from = 1, caller = "paths")
  # The default is the vector of every name, as with match.arg().
  which <- if (identical(method, names(path_methods))) 1L else match_name(method, names(path_methods), "method", "paths")
  if (names(path_methods)[[which]] == "backward") {
    if (is.null(log_transition)) log_transition <- model$log_transition
    if (is.null(log_transition))
      fail(paste0("paths(): method \"backward\" needs 'log_transition', function(x_next, x, t): the log-density ",
                  "of moving to x_next at time t from each particle x at t - 1; the filter's model has none: ",
                  "give it here, or to the model, state_space_model(log_transition = )"))
    if (!is.function(log_transition))
      fail("paths(): 'log_transition' must be a function, not %s", describe(log_transition))
  } else if (!is.null(log_transition)) {
    fail("paths(): 'log_transition' is used only by method = \"backward\"; give that method, or leave it out for the genealogy")
  }
  list(k = k, draw = path_methods[[which]], log_transition = log_transition)
}

# The paths of one filter (run: its number among many, or NULL).  An error
# inside log_transition is re-signalled with the time it was called for and
# the run; the checks here name the run as well.  transition_at() calls
# log_transition and checks the shape of what it gives; a plain vector of n
# doubles passes, and its numbers are checked where they are used.
filter_paths <- function(filter, how, run) {
  ctx <- user_context("paths", run)
  n <- length(filter$log_weights)
  log_transition <- how$log_transition
  transition_at <- function(x_next, x, t) {
    ctx$t <- t
    out <- in_user(ctx, "log_transition", log_transition(x_next, x, t))
    if (is.double(out) && length(out) == n && is.null(attributes(out))) out
    else check_log_density(out, n, "paths(): log_transition returned", t)
  }
  with_context(ctx, note = function(e) if (out_of_memory_error(e)) paths_note(filter, how$k) else "", {
    h <- filter$history
    if (is.null(h)) fail("paths(): the filter has no history; run particle_filter() with history = TRUE")
    done <- !is.na(filter$ess)
    if (!all(done))
      fail("paths(): the filter collapsed at t = %d; no path goes through all its times", which.min(done))
    nT <- length(h$particles)
    u <- stats::runif(how$k)
    w <- normalised_weights(h$log_weights[nT, ], TRUE)
    # map_points() gives the particles in the order of sort(u); rank(u) puts
    # them back in the order drawn.
    final <- map_points(w, u, "paths", nT)[rank(u, ties.method = "first")]
    as_paths(states_of(h$particles, how$draw(h, final, transition_at)), filter$time)
  })
}

# How much memory k paths of a filter take: their states, 8 bytes a number,
# and the indices of their particles, 4 bytes each.
paths_note <- function(filter, k) {
  nT <- length(filter$ess)
  d <- NCOL(filter$particles)
  sprintf("; %s of %s take about %s: draw fewer at a time", counted(k, "path"), counted(nT, "time"),
          bytes_text(as.double(nT) * k * (8 * d + 4)))
}

# The states of the particles ids[t, j] of each time t and path j: a T x k
# matrix, or a T x d x k array for particles of d columns.
states_of <- function(particles, ids) {
  nT <- nrow(ids)
  k <- ncol(ids)
  first <- particles[[1L]]
  if (!is.matrix(first)) {
    out <- matrix(NA_real_, nT, k)
    for (t in seq_len(nT)) out[t, ] <- particles[[t]][ids[t, ]]
    return(out)
  }
  out <- array(NA_real_, c(nT, ncol(first), k), dimnames = list(NULL, colnames(first), NULL))
  for (t in seq_len(nT)) out[t, , ] <- t(particles[[t]][ids[t, ], , drop = FALSE])
  out
}

# Paths as paths() gives them: the matrix or array, classed, with its times.
as_paths <- function(v, time) structure(v, class = c("tavrin_paths", if (is.matrix(v)) "matrix", "array"), time = time)

# The paths as a T x d x k array, a component a column.
paths_array <- function(x) {
  v <- unclass(x)
  if (length(dim(v)) == 2L) array(v, c(nrow(v), 1L, ncol(v)), dimnames = list(NULL, "value", NULL)) else v
}

component_names <- function(a, prefix) {
  names <- dimnames(a)[[2L]]
  if (is.null(names)) paste0(prefix, seq_len(dim(a)[[2L]])) else names
}

#' @rdname paths
#' @param x paths, as `paths()` gives them.
#' @param row.names,optional as for [as.data.frame()].
#' @export
as.data.frame.tavrin_paths <- function(x, row.names = NULL, optional = FALSE, ...) {
  a <- paths_array(x)
  d <- dim(a)
  columns <- lapply(seq_len(d[[2L]]), function(j) as.vector(a[, j, ]))
  names(columns) <- component_names(a, "x")
  data.frame(path = rep(seq_len(d[[3L]]), each = d[[1L]]), time = rep(attr(x, "time"), d[[3L]]), columns,
             row.names = row.names, check.names = FALSE)
}

#' @rdname paths
#' @export
plot.tavrin_paths <- function(x, ...) {
  a <- paths_array(x)
  draw_panels(attr(x, "time"), lapply(seq_len(dim(a)[[2L]]), function(j) matrix(a[, j, ], dim(a)[[1L]])),
              component_names(a, "x"), sprintf("%s drawn given the data", counted(dim(a)[[3L]], "path")))
  invisible(x)
}

#' @rdname paths
#' @export
print.tavrin_paths <- function(x, ...) {
  v <- unclass(x)
  attr(v, "time") <- NULL
  print(v, ...)
  invisible(x)
}

# A panel per component: its paths (a matrix of a column each) as lines
# against time, with the points of `points` (a list of such matrices, or
# NULL) on the panel of the same position.
draw_panels <- function(time, lines, names, title, points = NULL) {
  panels <- length(lines)
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  graphics::par(mfrow = c(panels, 1L), mar = c(2, 4, 1, 1), oma = c(2, 0, 2, 0))
  for (j in seq_len(panels)) {
    range_y <- range(lines[[j]], if (!is.null(points)) points[[j]], finite = TRUE)
    graphics::matplot(time, lines[[j]], type = "l", lty = 1, col = grDevices::adjustcolor("steelblue", 0.6),
                      xlab = "", ylab = names[[j]], ylim = range_y)
    if (!is.null(points) && !is.null(points[[j]]))
      graphics::matpoints(time, points[[j]], pch = 20, col = "grey30", cex = 0.6)
  }
  graphics::mtext(title, outer = TRUE, line = 0.5)
  graphics::mtext("time", side = 1, outer = TRUE, line = 0.5)
}
