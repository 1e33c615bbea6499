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
#'     filter, a backward draw of [paths()], a chain of [pmmh()] or
#'     [simulate()][simulate.tavrin_model()]: the message names the function,
#'     the time `t`, the run or chain, the iteration and \eqn{\theta}{theta}
#'     where they apply, and the error inside your code is the condition's
#'     `parent`.}
#'   \item{`tavrin_memory_error`}{memory ran out; the message says how much
#'     the call needed and how to need less. Inside a filter it is also a
#'     `tavrin_run_error`.}
#'   \item{`tavrin_checkpoint_error`}{[pmmh()] could not save its
#'     checkpoint; the fit so far is the condition's `fit`.}
#' }
#'
#' @section Warnings:
#' \describe{
#'   \item{`tavrin_degenerate`}{a filter's weights degenerated: its ESS fell
#'     below 2 (see [particle_filter()]).}
#'   \item{`tavrin_collapse`}{every particle's weight fell to 0: the filter
#'     stopped with `loglik = -Inf`.}
#'   \item{`tavrin_history_dropped`}{memory ran out while a filter's history
#'     was bound at its end: the filter is given without it.}
#'   \item{`tavrin_worker_lost`}{a worker of the [future::plan()] was lost;
#'     its runs or chains (the condition's `lost`) were run again in the
#'     session, with the same result.}
#'   \item{`tavrin_stuck_chain`}{a chain of [pmmh()] accepted none of its
#'     proposals in a call.}
#'   \item{`tavrin_filter_warning`}{a warning of a filter inside a chain of
#'     [pmmh()], passed on with the iteration and \eqn{\theta}{theta}.}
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
