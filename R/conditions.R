#' The conditions the package signals
#'
#' Every error of the package is a condition of class `"tavrin_error"` and
#' every warning one of class `"tavrin_warning"`, each with a subclass that
#' says what happened, so that a caller can catch one kind and let the rest
#' through:
#' ```
#' tryCatch(particle_filter(y, model, n = 100),
#'          tavrin_collapse = function(w) NULL)
#' withCallingHandlers(particle_filter(y, model, n = 100),
#'                     tavrin_degenerate = function(w) invokeRestart("muffleWarning"))
#' ```
#'
#' @section Errors:
#' \describe{
#'   \item{`tavrin_argument_error`}{a bad argument, or a call that cannot go
#'     on (a filter without a history for [paths()], a collapsed filter for
#'     [update()][update.tavrin_filter()]); the message names the function
#'     and the argument.}
#'   \item{`tavrin_run_error`}{your code, or what it gave, failed inside a
#'     filter, a backward draw of [paths()], a chain of [pmmh()] or [mif()]
#'     or [simulate()][simulate.tavrin_model()]: the message names the function,
#'     the time `t`, the run or chain, the iteration and \eqn{\theta}{theta}
#'     where they apply, and the error inside your code is the condition's
#'     `parent`.}
#'   \item{`tavrin_memory_error`}{memory ran out; the message says how much
#'     the call needed and how to need less. Inside a filter it is also a
#'     `tavrin_run_error`.}
#'   \item{`tavrin_checkpoint_error`}{[pmmh()] or [mif()] could not save its
#'     checkpoint; the fit so far is the condition's `fit`.}
#'   \item{`tavrin_worker_error`}{runs or chains could not run on a worker
#'     of the [future::plan()]: a package attached in the session that the
#'     worker cannot attach (the condition's `package`), or values from the
#'     session that the backend will not send (its `globals`, such as values
#'     above `future.globals.maxSize`). The message names the function and
#'     the runs or chains (the condition's `run`); the backend's error is the
#'     condition's `parent`. Unlike a lost worker, nothing is run again.}
#'   \item{`tavrin_compile_error`}{the file of [cpp_model()] did not
#'     compile; the message gives the compiler's errors by line of the file.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`tavrin_degenerate`}{a filter's weights degenerated: its ESS fell
#'     below 2, in a filter of 10 particles or more (see [particle_filter()]).}
#'   \item{`tavrin_collapse`}{every particle's weight fell to 0: the filter
#'     stopped with `loglik = -Inf` (in [mif()], the iterations where it
#'     happened have `loglik = -Inf`).}
#'   \item{`tavrin_history_dropped`}{memory ran out while a filter's history
#'     was bound at its end: the filter is given without it.}
#'   \item{`tavrin_worker_lost`}{a worker of the [future::plan()] was lost;
#'     its runs or chains (the condition's `lost`) were run again in the
#'     session, with the same result; the backend's messages are its
#'     `reasons`.}
#'   \item{`tavrin_stuck_chain`}{a chain of [pmmh()] accepted none of its
#'     proposals in a call.}
#'   \item{`tavrin_filter_warning`}{a warning of a filter inside a chain of
#'     [pmmh()], passed on with the iteration and \eqn{\theta}{theta}; or of
#'     the model's functions inside a chain of [mif()], each message once a
#'     call, with where it first came and how often.}
#' }
#' @name tavrin_conditions
NULL

# The one constructor of the package's conditions: a condition of the given
# subclass (or subclasses, the most particular first) of "tavrin_<type>";
# further fields, such as the fit of a checkpoint error, in `...`.
tavrin_condition <- function(message, class, type = c("error", "warning"), parent = NULL, ...) {
  type <- match.arg(type)
  structure(class = c(class, paste0("tavrin_", type), type, "condition"),
            list(message = message, call = NULL, parent = parent, ...))
}

tavrin_error <- function(message, parent = NULL, class = "tavrin_argument_error", ...)
  tavrin_condition(message, class, "error", parent, ...)

tavrin_warning <- function(message, class, ...) tavrin_condition(message, class, "warning", ...)

# stop() and warning() of a message made by sprintf(...).
fail <- function(...) stop(tavrin_error(sprintf(...)))
warn <- function(class, ...) warning(tavrin_warning(sprintf(...), class))

# The package's function whose checks and machinery are running, which
# their messages name: set once by an entry point (enter()), for the rest
# of its call.  It is NULL in the user's code and in the runs on the future
# plan (outside()), whose messages say where they come from by their own
# context, so that what a run says is the same on every plan.
calling <- new.env(parent = emptyenv())
calling$name <- NULL

who <- function() calling$name

# The calling function named `name` until the function that calls enter()
# returns.
enter <- function(name) {
  old <- calling$name
  calling$name <- name
  do.call(on.exit, list(bquote(calling$name <- .(old)), add = TRUE), envir = parent.frame())
  invisible(name)
}

with_caller <- function(name, expr) {
  old <- calling$name
  calling$name <- name
  on.exit(calling$name <- old)
  expr
}

# expr with no calling function: the user's code, or another entry point,
# which names itself.
outside <- function(expr) with_caller(NULL, expr)

# Who is running: the context of the user's code that a filter, a backward
# draw, a chain or a simulation calls, kept in one environment per run, so
# that one handler over the whole run can say where an error came from.
# caller: the package's function ("particle_filter", "paths", "pmmh",
# "simulate", "mif"); fn: the user's function being called, NULL between calls; t:
# the time (NA: none yet); run: the run's number among many (NULL for one;
# the runs name a chain themselves); iteration and theta: a chain's.
user_context <- function(caller, run = NULL) {
  ctx <- new.env(parent = emptyenv())
  ctx$caller <- caller
  ctx$run <- run
  ctx$fn <- NULL
  ctx$t <- NA_integer_
  ctx$iteration <- NULL
  ctx$theta <- NULL
  ctx
}

# `value`, a call of the user's function fn, evaluated here (it is a
# promise) with the context naming fn meanwhile.
in_user <- function(ctx, fn, value) {
  ctx$fn <- fn
  value
  ctx$fn <- NULL
  value
}

# expr, with any error inside re-signalled by context_error(); note(e) gives
# the text that ends the message (what memory the run holds, say).
with_context <- function(ctx, expr, note = NULL)
  withCallingHandlers(expr, error = function(e) stop(context_error(e, ctx, if (is.null(note)) "" else note(e))))

# An error inside a run, with its context.  The package's own errors (the
# checks of what the user's code gave) name the function and the time
# already, and gain the run.  Any other is from the user's function fn, or,
# with none being called, from the caller itself; memory that runs out is
# the caller's to report, not the fault of the function that asked for it.
# In a chain of pmmh(), the message names the iteration and theta, in one
# of mif() the time and the iteration (the runs add the chain); an error
# with no user code running passes as it is.
context_error <- function(e, ctx, note = "") {
  fn <- ctx$fn
  memory <- inherits(e, "tavrin_memory_error") || out_of_memory_error(e)
  class <- c(if (memory) "tavrin_memory_error", "tavrin_run_error")
  if (ctx$caller == "pmmh") {
    if (is.null(fn)) return(e)
    return(tavrin_error(sprintf("pmmh(): %s failed %s: %s", fn, where_text(ctx$iteration, ctx$theta),
                                conditionMessage(e)), parent = e, class = class))
  }
  if (ctx$caller == "mif") {
    at <- sprintf("in iteration %d", ctx$iteration)
    if (inherits(e, "tavrin_error"))
      return(tavrin_error(sprintf("mif(): %s %s", conditionMessage(e), at), parent = e, class = class))
    if (is.null(fn)) return(e)
    return(tavrin_error(sprintf("mif(): %s() failed at t = %d %s: %s", fn, ctx$t, at, conditionMessage(e)),
                        parent = e, class = class))
  }
  in_run <- if (is.null(ctx$run)) "" else sprintf(" (run %d)", ctx$run)
  at <- if (is.na(ctx$t)) "" else sprintf(" at t = %d", ctx$t)
  message <- if (inherits(e, "tavrin_error")) paste0(conditionMessage(e), in_run)
             else if (memory)
               sprintf("%s(): memory ran out%s%s%s: %s", ctx$caller, at, if (is.null(fn)) "" else sprintf(" in %s()", fn),
                       in_run, conditionMessage(e))
             else sprintf("%s() failed%s%s: %s", if (is.null(fn)) ctx$caller else fn, at, in_run, conditionMessage(e))
  tavrin_error(paste0(message, note), parent = e, class = class, run = ctx$run)
}

# Whether e is R's error of a vector it could not allocate, or C++'s
# std::bad_alloc (as Rcpp passes it on, from compiled code).
out_of_memory_error <- function(e) grepl("cannot allocate|bad_alloc", conditionMessage(e))
