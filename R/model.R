#' A state-space model as one value
#'
#' `state_space_model()` gathers the functions of a state-space model into one
#' value that every algorithm of the package takes: [particle_filter()] (with
#' the model in the second place), [paths()] (backward sampling with the
#' model's `log_transition`), [update()][update.tavrin_filter()] (which goes
#' on with the filter's model), [simulate()][simulate.tavrin_model()], and
#' [pmmh()], whose `model` is a family `function(theta)` of models. Its parts
#' are checked once, here. A plain list of the same functions, by the same
#' names, is taken wherever a model is.
#'
#' @param init `function(n)`: `n` draws of the state at the first time, a
#'   numeric vector (a scalar state) or an `n`-row matrix (a state of several
#'   components).
#' @param transition `function(x, t)`: the particles `x` moved from time
#'   `t - 1` to time `t`, in the shape `init` gives them. May be `NULL` when a
#'   `proposal` moves the particles. It, `proposal` and `log_transition` may take an
#'   argument `dt` as well, the time since the last observation (see
#'   [particle_filter()]); the other parts may not.
#' @param log_density `function(y_t, x, t)`: the log-density of observation
#'   `t` given each particle, `n` numbers.
#' @param proposal `NULL`, or `function(x, y_t, t)` for a guided filter,
#'   returning `list(x =, log_weight =)` (see [particle_filter()]).
#' @param log_transition `NULL`, or `function(x_next, x, t)`: the log-density
#'   of moving to the one state `x_next` at time `t` from each particle `x` at
#'   `t - 1`, for `paths(method = "backward")` (see [paths()]).
#' @param observe `NULL`, or `function(x, t)`: one observation drawn at time
#'   `t` for each particle `x`, a vector or a matrix with a row per particle,
#'   for [simulate()][simulate.tavrin_model()].
#' @param log_init `NULL`, or `function(x)`: the log-density of the first
#'   state at each particle `x` (shaped as `init` gives them), for the
#'   complete-data density of [mh_update()].
#' @return An object of class `"tavrin_model"`: a list of the seven parts, the
#'   missing ones `NULL`.
#' @seealso [simulate.tavrin_model()] to draw data from a model.
#' @examples
#' nile <- state_space_model(
#'   init = function(n) rnorm(n, 1120, 300),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(1469)),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(15099), log = TRUE),
#'   log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(1469), log = TRUE),
#'   observe = function(x, t) rnorm(length(x), x, sqrt(15099)))
#' nile
#' set.seed(1)
#' pf <- particle_filter(Nile, nile, n = 500)
#' logLik(pf)
#' @export
state_space_model <- function(init, transition = NULL, log_density, proposal = NULL, log_transition = NULL,
                              observe = NULL, log_init = NULL) {
  if (missing(init)) fail("state_space_model(): 'init' is missing: %s, the first state", model_parts[["init"]])
  if (missing(log_density)) fail("state_space_model(): 'log_density' is missing: %s", model_parts[["log_density"]])
  parts <- list(init = init, transition = transition, log_density = log_density, proposal = proposal,
                log_transition = log_transition, observe = observe, log_init = log_init)
  check_model_parts(parts, "state_space_model")
  new_model(parts)
}

# The parts of a model, each with the call it answers, in the order of
# state_space_model()'s arguments, and the number of arguments it takes.
model_parts <- c(init = "function(n)", transition = "function(x, t)", log_density = "function(y_t, x, t)",
                 proposal = "function(x, y_t, t)", log_transition = "function(x_next, x, t)", observe = "function(x, t)",
                 log_init = "function(x)")
part_arguments <- c(init = 1L, transition = 2L, log_density = 3L, proposal = 3L, log_transition = 3L, observe = 2L,
                    log_init = 1L)

# The parts of a model checked: init and log_density functions, transition
# one unless a proposal moves the particles, the others NULL or functions,
# each taking the arguments it is called with.  whose: "" for parts given
# one by one, "the model's " for those of a model given as a list.
check_model_parts <- function(parts, caller, whose = "") {
  for (part in names(parts)) {
    f <- parts[[part]]
    if (is.null(f) && !(part %in% c("init", "log_density") || (part == "transition" && is.null(parts$proposal)))) next
    if (!is.function(f))
      fail("%s%s'%s' must be a function, not %s%s", in_caller(caller), whose, part, describe(f),
           if (part == "transition" && is.null(f)) " (it may be left out only with a proposal)" else "")
    if (!takes_arguments(f, part_arguments[[part]]))
      fail("%s%s'%s' must take %d argument%s, as %s; it takes %s", in_caller(caller), whose, part,
           part_arguments[[part]], if (part_arguments[[part]] == 1L) "" else "s", model_parts[[part]],
           arguments_text(f))
    check_argument_order(f, part, caller, whose)
    if (!(part %in% dt_parts) && takes_dt(f))
      fail(paste0("%s%s'%s' takes an argument 'dt', the time since the last observation, which only %s are given; ",
                  "%s is called at one time and gets none"), in_caller(caller), whose, part,
           paste(dt_parts, collapse = ", "), part)
  }
}

# The parts are called by position, whatever their arguments are named:
# log_density(y_t, x, t) written function(x, y_t, t) would take the
# observation as the particles.  Names of the user's own are theirs to
# choose; only the expected names in another order are refused.
check_argument_order <- function(f, part, caller, whose) {
  expected <- part_names(part)
  args <- names(formals(if (is.primitive(f)) args(f) else f))
  dots <- match("...", args)
  positional <- args[seq_len(min(length(args), if (is.na(dots)) Inf else dots - 1L))]  # before ..., by position
  if (length(positional) < length(expected)) return(invisible())
  given <- positional[seq_along(expected)]
  if (!identical(given, expected) && setequal(given, expected))
    fail("%s%s'%s' is function(%s): the arguments of %s in another order; they are passed by position, in that order",
         in_caller(caller), whose, part, paste(given, collapse = ", "), model_parts[[part]])
}

# The names of a part's arguments in the order they are given: those of
# model_parts, split once rather than at every model a family makes.
part_name_table <- lapply(model_parts, function(call)
  strsplit(sub("^function\\((.*)\\)$", "\\1", call), ", ", fixed = TRUE)[[1L]])
part_names <- function(part) part_name_table[[part]]

# A model of checked parts, the missing ones NULL.
new_model <- function(parts) {
  model <- stats::setNames(vector("list", length(model_parts)), names(model_parts))
  model[names(parts)] <- parts
  structure(model, class = "tavrin_model")
}

# Whether f can be called with k arguments by position: it has k formal
# arguments besides ..., or it has ... (a primitive takes what its own
# arguments say).
takes_arguments <- function(f, k) {
  args <- names(formals(if (is.primitive(f)) args(f) else f))
  "..." %in% args || length(args) >= k
}

arguments_text <- function(f) {
  args <- names(formals(if (is.primitive(f)) args(f) else f))
  if (!length(args)) "none" else sprintf("(%s)", paste(args, collapse = ", "))
}

# A model from what the user gave: a "tavrin_model" as it is, a list of its
# parts checked as state_space_model() checks them (naming any part it does
# not know), anything else refused.  caller names the function in the
# messages, arg the argument.
as_model <- function(model, caller, arg = "model") {
  if (inherits(model, "tavrin_model")) return(model)
  if (!is.list(model) || is.data.frame(model))
    fail("%s(): '%s' must be a model of state_space_model() or a list of its functions, not %s", caller, arg,
         describe(model))
  given <- names(model)
  if (length(model) && (is.null(given) || !all(nzchar(given))))
    fail("%s(): '%s' must name each of its functions (init, transition, log_density, ...)", caller, arg)
  unknown <- setdiff(given, names(model_parts))
  if (length(unknown))
    fail("%s(): '%s' has %s %s; a model's parts are %s", caller, arg, if (length(unknown) == 1L) "a part" else "parts",
         paste0("'", unknown, "'", collapse = ", "), paste(names(model_parts), collapse = ", "))
  parts <- new_model(model)
  check_model_parts(unclass(parts), caller, "the model's ")
  parts
}

#' @export
print.tavrin_model <- function(x, ...) {
  has <- !vapply(unclass(x)[names(model_parts)], is.null, logical(1))
  uses <- c(proposal = "a guided filter", log_transition = "backward paths", observe = "simulate()")
  # What the filter and paths() do without each optional part.
  lacks <- c(proposal = "a bootstrap filter", log_transition = "paths by the genealogy only",
             observe = "no simulate()")
  cat("A state-space model: ", paste(names(model_parts)[has], collapse = ", "), "\n", sep = "")
  with <- names(uses)[has[names(uses)]]
  without <- names(uses)[!has[names(uses)]]
  if (length(with)) cat("with ", paste(with, "for", uses[with], collapse = ", "), "\n", sep = "")
  if (length(without)) cat(paste0("no ", without, ": ", lacks[without], collapse = "; "), "\n", sep = "")
  invisible(x)
}

#' Simulate states and observations from a model
#'
#' Draws a path of the state from `init` and `transition`, and an observation
#' at each time from the model's `observe`: to check a model, and to test an
#' estimator on data with known parameters.
#'
#' The `nsim` paths are drawn together, as `nsim` particles: `init(nsim)`,
#' then `transition()` and `observe()` on all of them at each time.
#'
#' @param object a model of [state_space_model()] with an `observe` part, or
#'   a list of its functions.
#' @param nsim the number of independent paths.
#' @param seed `NULL`, or a seed for [set.seed()], as in [stats::simulate()]:
#'   the session's generator is restored afterwards.
#' @param times the number of times, or the times themselves, two or more
#'   that increase: the parts are called at `t = 1, 2, ...` as in a filter,
#'   and the covariates taken at `times[t]`.
#' @param covariates,covariates_interp `NULL`, or covariates as
#'   [particle_filter()] takes them, at times `1:times` or at the times
#'   given; `observe` reads them too, through its argument `covar`.
#' @param format `"list"`, or `"data.frame"` for what `as.data.frame()` of
#'   the list gives.
#' @param x what `simulate()` gave.
#' @param row.names,optional as for [as.data.frame()].
#' @param ... unused.
#' @return For `nsim = 1`, `list(x =, y =)` of class `"tavrin_simulation"`
#'   (for `nsim > 1`, a list of them of class `"tavrin_simulations"`):
#'   the states and observations, each
#'   a vector of `times` where `init` (or `observe`) gives a vector, or a
#'   matrix of a row per time where it gives a matrix, even of one column;
#'   `y` in a form [particle_filter()] takes; for `nsim > 1`, a list of
#'   `nsim` of them. The attribute `"seed"` is as [stats::simulate()]'s:
#'   without `seed`, the session's `.Random.seed` before the draws; with it,
#'   `seed` with the attribute `"kind"`, `as.list(RNGkind())`. With
#'   `times` given as times, each simulation has them as its attribute
#'   `"time"`.
#'   `as.data.frame()` (and `format = "data.frame"`) gives a row per time
#'   (and simulation): `sim` (for `nsim > 1`), `time` (the times given, else
#'   1, 2, ...), then `x` and `y`, or
#'   `x.<component>` and `y.<component>` for several. `plot()` draws a
#'   panel per component of the state, its paths as lines, and one per
#'   component of the observation, as points.
#' @examples
#' ar1 <- state_space_model(
#'   init = function(n) rnorm(n, 0, 1),
#'   transition = function(x, t) 0.8 * x + rnorm(length(x), 0, 0.6),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, 0.5, log = TRUE),
#'   observe = function(x, t) rnorm(length(x), x, 0.5))
#' sim <- simulate(ar1, seed = 1, times = 50)
#' str(sim)
#' set.seed(2)
#' logLik(particle_filter(sim$y, ar1, n = 500))
#' @importFrom stats simulate
#' @export
simulate.tavrin_model <- function(object, nsim = 1, seed = NULL, times = 100, format = c("list", "data.frame"),
                                  covariates = NULL, covariates_interp = "constant", ...) {
  unknown_arguments("simulate", ...)
  formats <- c("list", "data.frame")
  format <- if (identical(format, formats)) "list" else formats[[match_name(format, formats, "format", "simulate")]]
  model <- as_model(object, "simulate", "object")
  if (is.null(model$observe))
    fail("simulate(): the model has no 'observe', function(x, t): one observation drawn for each particle; give one to state_space_model()")
  if (is.null(model$transition))
    fail("simulate(): the model has no 'transition' to draw the states with")
  nsim <- check_count(nsim, "nsim", from = 1, caller = "simulate")
  at <- if (is.numeric(times) && length(times) > 1L) times
  if (!is.null(at) && (anyNA(at) || any(diff(at) <= 0)))
    fail("simulate(): 'times' must be a count or times that increase, not %s", describe(times))
  times <- if (is.null(at)) check_count(times, "times", from = 1, caller = "simulate") else length(at)
  if (!is.null(covariates)) {
    check_covariate_parts(model, NULL, "simulate", observe = TRUE, compiled = "simulate() does not run")
    model <- with_covariates(model, covariate_rows(covariates, if (is.null(at)) seq_len(times) else at,
                                                   covariates_interp, "simulate"))
  }
  # The seed as stats::simulate() methods take it.
  if (!exists(".Random.seed", envir = globalenv(), inherits = FALSE)) stats::runif(1)
  if (is.null(seed)) {
    start <- get(".Random.seed", envir = globalenv())
  } else {
    old <- get(".Random.seed", envir = globalenv())
    on.exit(assign(".Random.seed", old, envir = globalenv()))
    set.seed(seed)
    start <- structure(seed, kind = as.list(RNGkind()))
  }
  # The states and observations of every time are kept: memory for their
  # lists that runs out is said before anything is drawn.
  x_rows <- y_rows <- tryCatch(vector("list", times), error = function(e) {
    if (!out_of_memory_error(e)) stop(e)
    stop(tavrin_error(sprintf("simulate(): memory ran out keeping the paths of %d times: %s; simulate fewer times",
                              times, conditionMessage(e)), parent = e, class = "tavrin_memory_error"))
  })
  ctx <- user_context("simulate")
  with_context(ctx, for (t in seq_len(times)) {
    ctx$t <- t
    x <- if (t == 1L) check_particles(in_user(ctx, "init", model$init(nsim)), nsim, NA, "init returned", t)
         else check_particles(in_user(ctx, "transition", model$transition(x, t)), nsim,
                              if (is.matrix(x_rows[[1L]])) ncol(x_rows[[1L]]), "transition returned", t)
    y_rows[[t]] <- check_observations(in_user(ctx, "observe", model$observe(x, t)), nsim, if (t > 1L) y_rows[[1L]], t)
    x_rows[[t]] <- x
  })
  path <- function(rows, k) {
    if (!is.matrix(rows[[1L]])) return(vapply(rows, `[[`, numeric(1), k))
    out <- t(vapply(rows, function(r) r[k, ], numeric(ncol(rows[[1L]]))))
    if (ncol(rows[[1L]]) == 1L) out <- matrix(out, ncol = 1L)  # vapply() drops a single column
    colnames(out) <- colnames(rows[[1L]])
    out
  }
  sims <- lapply(seq_len(nsim), function(k) structure(list(x = path(x_rows, k), y = path(y_rows, k)),
                                                      class = "tavrin_simulation", time = at))
  out <- structure(if (nsim == 1L) sims[[1L]] else structure(sims, class = "tavrin_simulations"), seed = start)
  if (format == "data.frame") as.data.frame(out) else out
}

# What observe() gave at time t for n particles: numbers, n of them or an
# n-row matrix, shaped as at the first time (first: what it gave then, NULL
# at the first time); NA allowed, as observations may be missing.
check_observations <- function(y, n, first, t) {
  d <- dim(y)
  ok <- is.numeric(y) && (if (is.null(d)) length(y) == n && !is.matrix(first)
                          else length(d) == 2L && d[[1L]] == n && (is.null(first) || identical(ncol(first), d[[2L]])))
  if (!ok)
    fail("observe returned %s at t = %d; expected %s", describe(y), t,
         if (is.matrix(first)) sprintf("a %d x %d matrix, as at t = 1", n, ncol(first))
         else if (is.null(first)) sprintf("%d values or a matrix of %d rows, one observation per particle", n, n)
         else sprintf("%d values, as at t = 1", n))
  if (is.null(d)) as.double(y) else { storage.mode(y) <- "double"; y }
}

#' @rdname simulate.tavrin_model
#' @export
as.data.frame.tavrin_simulation <- function(x, row.names = NULL, optional = FALSE, ...)
  as.data.frame(structure(list(x), class = "tavrin_simulations"), row.names = row.names)[-1L]

#' @rdname simulate.tavrin_model
#' @export
as.data.frame.tavrin_simulations <- function(x, row.names = NULL, optional = FALSE, ...) {
  columns <- function(v, name) {
    v <- as.matrix(v)
    stats::setNames(as.data.frame(v), if (ncol(v) == 1L && is.null(colnames(v))) name
                                      else paste(name, if (is.null(colnames(v))) seq_len(ncol(v)) else colnames(v), sep = "."))
  }
  rows <- lapply(seq_along(x), function(k) {
    s <- x[[k]]
    nT <- NROW(s$x)
    time <- if (is.null(attr(s, "time"))) seq_len(nT) else attr(s, "time")
    cbind(data.frame(sim = rep(k, nT), time = time), columns(s$x, "x"), columns(s$y, "y"))
  })
  out <- do.call(rbind, rows)
  rownames(out) <- row.names
  out
}

#' @rdname simulate.tavrin_model
#' @export
plot.tavrin_simulation <- function(x, ...) {
  plot(structure(list(x), class = "tavrin_simulations"), ...)
  invisible(x)
}

#' @rdname simulate.tavrin_model
#' @export
plot.tavrin_simulations <- function(x, ...) {
  d <- as.data.frame(x)
  k <- max(d$sim)
  block <- function(prefix) {
    cols <- grep(paste0("^", prefix, "(\\.|$)"), names(d), value = TRUE)
    stats::setNames(lapply(cols, function(col) matrix(d[[col]], ncol = k)), cols)
  }
  xs <- block("x")
  ys <- block("y")
  time <- d$time[d$sim == 1L]
  draw_panels(time, c(xs, lapply(ys, function(v) v * NA)), c(names(xs), names(ys)),
              sprintf("%s of the model", counted(k, "simulation")), c(vector("list", length(xs)), ys))
  invisible(x)
}
