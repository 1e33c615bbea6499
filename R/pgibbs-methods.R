#' What pgibbs() gave
#'
#' The methods for a fit of [pgibbs()] (class `"tavrin_pgibbs"`), those of
#' [tavrin_pmmh] for its parameters' draws. All but `print()` and `plot()`
#' use the draws after warmup only.
#'
#' \describe{
#'   \item{`print()`}{the run's size and the posterior mean and sd of each
#'     parameter.}
#'   \item{`summary()`}{per parameter, from \pkg{posterior}: the mean, sd,
#'     the 2.5, 50 and 97.5 % quantiles, the Monte Carlo standard error of
#'     the mean, the bulk and tail effective sample sizes and R-hat, as for
#'     [pmmh()].}
#'   \item{`paths()`}{the sampled paths of the state after warmup: a
#'     `T x k` matrix for a scalar state, a `T x d x k` array for one of `d`
#'     components, `k` the draws of all chains, chain 1's first.}
#'   \item{`coef()`, `as.matrix()`, `as.data.frame()`, `posterior::as_draws()`,
#'     `posterior::as_draws_array()`, `posterior::as_draws_df()`,
#'     `coda::as.mcmc.list()`, `plot()`}{as for a fit of [pmmh()].}
#' }
#' @param x,object,filter a fit of [pgibbs()].
#' @param digits significant digits.
#' @param ... ignored.
#' @seealso [pgibbs()].
#' @examples
#' y <- as.numeric(Nile)
#' model <- function(theta) state_space_model(
#'   init = function(n) rnorm(n, 1120, 300),
#'   transition = function(x, t) x + rnorm(length(x), 0, sqrt(theta[["q"]])),
#'   log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(theta[["r"]]), log = TRUE),
#'   log_transition = function(x_next, x, t) dnorm(x_next, x, sqrt(theta[["q"]]), log = TRUE))
#' update <- function(theta, x, y) c(
#'   q = 1 / rgamma(1, 2 + (length(x) - 1) / 2, 1000 + sum(diff(x)^2) / 2),
#'   r = 1 / rgamma(1, 2 + length(y) / 2, 1000 + sum((y - x)^2) / 2))
#' set.seed(1)
#' fit <- pgibbs(y, model, update, c(q = 1500, r = 15000), n = 10, iterations = 100, chains = 2)
#' summary(fit)
#' posterior::summarise_draws(fit)
#' dim(paths(fit))
#' @name tavrin_pgibbs
NULL

#' @rdname tavrin_pgibbs
#' @export
print.tavrin_pgibbs <- function(x, digits = 4, ...) {
  cat(sprintf("Particle Gibbs%s: %s of %s (warmup %d), %s%s\n",
              if (x$ancestor_sampling) " with ancestor sampling" else "", counted(length(x$chains), "chain"),
              counted(x$iterations, "iteration"), x$warmup, counted(x$n, "particle"),
              if (is.null(x$method) || x$method == "multinomial") "" else sprintf(", %s resampling", x$method)))
  if (x$iterations <= x$warmup) {
    cat("no draws after warmup yet\n")
  } else {
    draws <- do.call(rbind, after_warmup(x))
    cat(sprintf("posterior mean (sd): %s\n", paste(sprintf("%s %s (%s)", colnames(draws),
        format(colMeans(draws), digits = digits), format(apply(draws, 2L, stats::sd), digits = digits)), collapse = ", ")))
  }
  invisible(x)
}

#' @rdname tavrin_pgibbs
#' @export
summary.tavrin_pgibbs <- function(object, ...) {
  check_draws(object, "summary()")
  structure(list(table = summary_table(as_draws_array.tavrin_pmmh(object)), chains = length(object$chains),
                 iterations = object$iterations, warmup = object$warmup, n = object$n),
            class = "summary.tavrin_pgibbs")
}

#' @rdname tavrin_pgibbs
#' @export
print.summary.tavrin_pgibbs <- function(x, digits = 3, ...) {
  cat(sprintf("Particle Gibbs: %s of %s, warmup %d (draws after it: %d), %s\n", counted(x$chains, "chain"),
              counted(x$iterations, "iteration"), x$warmup, x$chains * (x$iterations - x$warmup),
              counted(x$n, "particle")))
  print(format(x$table, digits = digits))
  invisible(x)
}

#' @rdname tavrin_pgibbs
#' @export
paths.tavrin_pgibbs <- function(filter, ...) {
  unknown_arguments("paths", ...)
  check_draws(filter, "paths()")
  kept <- unlist(lapply(filter$state, `[[`, "paths"), recursive = FALSE)
  first <- kept[[1L]]
  if (!is.matrix(first)) return(matrix(unlist(kept, use.names = FALSE), length(first), length(kept)))
  array(unlist(kept, use.names = FALSE), c(dim(first), length(kept)), dimnames = list(NULL, colnames(first), NULL))
}

#' @rdname tavrin_pgibbs
#' @export
coef.tavrin_pgibbs <- function(object, ...) coef.tavrin_pmmh(object)

#' @rdname tavrin_pgibbs
#' @export
as.matrix.tavrin_pgibbs <- function(x, ...) as.matrix.tavrin_pmmh(x)

#' @rdname tavrin_pgibbs
#' @param row.names,optional not used.
#' @export
as.data.frame.tavrin_pgibbs <- function(x, row.names = NULL, optional = FALSE, ...) as.data.frame.tavrin_pmmh(x)

#' @rdname tavrin_pgibbs
#' @exportS3Method posterior::as_draws_array
as_draws_array.tavrin_pgibbs <- function(x, ...) as_draws_array.tavrin_pmmh(x)

#' @rdname tavrin_pgibbs
#' @exportS3Method posterior::as_draws_df
as_draws_df.tavrin_pgibbs <- function(x, ...) posterior::as_draws_df(as_draws_array.tavrin_pmmh(x))

#' @rdname tavrin_pgibbs
#' @exportS3Method posterior::as_draws
as_draws.tavrin_pgibbs <- function(x, ...) as_draws_array.tavrin_pmmh(x)

#' @rdname tavrin_pgibbs
#' @exportS3Method coda::as.mcmc.list
as.mcmc.list.tavrin_pgibbs <- function(x, ...) as.mcmc.list.tavrin_pmmh(x)

#' @rdname tavrin_pgibbs
#' @param pars,per_page as for [plot()][tavrin_pmmh] of a fit of [pmmh()].
#' @export
plot.tavrin_pgibbs <- function(x, pars = NULL, per_page = 4, ...) plot.tavrin_pmmh(x, pars, per_page)

#' @rdname tavrin_pgibbs
#' @export
update.tavrin_pgibbs <- function(object, ...)
  fail("update(): a fit of pgibbs() goes on with pgibbs(fit, iterations = ); update() continues a particle filter")
