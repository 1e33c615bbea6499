# The checks of pmmh()'s own arguments: the random walk, log_prior, and what
# model() gives at every start, all before a chain runs.

# expr, with an error of the filter's own checks (which name the argument
# alone) headed by the calling function.
headed <- function(expr) tryCatch(expr, error = function(e) fail("%s(): %s", who(), conditionMessage(e)))

# The proposal's first covariance as a d x d matrix: from rw_sd, named sds
# of some of the parameters as mif() takes them, or unnamed, one or d of
# them in the parameters' order; or from scale, NULL, one or d variances, or
# the matrix.  A variance of 0 fixes its parameter.
check_walk <- function(scale, rw_sd, names) {
  if (is.null(rw_sd)) return(check_scale(scale, names))
  d <- length(names)
  if (!is.null(scale))
    fail("pmmh(): give the random walk's steps as 'scale' (variances or a covariance matrix) or as 'rw_sd' (standard deviations), not both")
  if (!is.null(names(rw_sd))) return(check_scale(unname(check_rw_sd(rw_sd, names))^2, names, "rw_sd"))
  if (!is.numeric(rw_sd) || is.object(rw_sd) || !is.null(dim(rw_sd)) || !(length(rw_sd) %in% c(1L, d)) ||
      anyNA(rw_sd) || !all(is.finite(rw_sd) & rw_sd >= 0))
    fail("pmmh(): 'rw_sd' must be named sds from 0, or 1 or %d finite standard deviations from 0, not %s", d,
         if (is.numeric(rw_sd) && length(rw_sd) %in% c(1L, d) && is.null(dim(rw_sd))) "one with a value that is not"
         else describe(rw_sd))
  check_scale(rep_len(as.double(rw_sd), d)^2, names, "rw_sd")
}

# The proposal's first covariance as a d x d matrix, from NULL, one or d
# variances, or the matrix, whose rows and columns of the fixed parameters
# are 0 and the rest positive definite.  arg: the argument it came from.
check_scale <- function(scale, names, arg = "scale") {
  d <- length(names)
  if (is.null(scale)) scale <- 0.01
  want <- sprintf(paste("1 or %d variances from 0 (0 fixing a parameter), or a %d x %d symmetric matrix,",
                        "positive definite but for the rows and columns of 0 of the parameters it fixes"), d, d, d)
  if (!is.numeric(scale) || anyNA(scale) || !all(is.finite(scale)))
    fail("pmmh(): 'scale' must be %s, not %s", want, if (is.numeric(scale)) "one with NA or infinite values" else describe(scale))
  if (is.null(dim(scale))) {
    if (!(length(scale) %in% c(1L, d)) || any(scale < 0))
      fail("pmmh(): 'scale' must be %s, not %s", want, if (length(scale) %in% c(1L, d)) "a variance below 0" else describe(scale))
    scale <- diag(rep_len(as.double(scale), d), d)
  } else if (!identical(dim(scale), c(d, d)) || !isSymmetric(unname(scale)) || !walk_covariance(scale)) {
    fail("pmmh(): 'scale' must be %s, not %s", want,
         if (!identical(dim(scale), c(d, d))) describe(scale) else if (!isSymmetric(unname(scale))) "an asymmetric matrix"
         else "a matrix that is not positive definite")
  }
  if (!any(diag(scale) > 0))
    fail("pmmh(): '%s' fixes every parameter; a chain must move at least one", arg)
  storage.mode(scale) <- "double"
  dimnames(scale) <- list(names, names)
  scale
}

# Whether a symmetric matrix is a covariance of the walk: 0 in the rows of
# the variances of 0, positive definite in the others.
walk_covariance <- function(scale) {
  moving <- diag(scale) > 0
  if (!any(moving)) return(all(scale == 0))
  all(diag(scale) >= 0) && all(scale[!moving, ] == 0) &&
    !inherits(try(chol(scale[moving, moving, drop = FALSE]), silent = TRUE), "try-error")
}

# What is wrong with a value of log_prior, as "gave ...", or NULL for one
# number below +Inf.  A list is most often what model gives, passed in
# log_prior's place.
prior_fault <- function(lp) {
  if (is.numeric(lp) && length(lp) == 1L && !is.na(lp) && lp < Inf) return(NULL)
  want <- "expected one number, the log prior density of theta (-Inf outside the prior's support)"
  if (is.list(lp))
    return(sprintf("gave %s; %s. Were 'model' and 'log_prior' swapped? pmmh() takes y, model, log_prior, start",
                   describe(lp), want))
  if (is.numeric(lp) && length(lp) > 1L)
    return(sprintf("gave %s; %s, such as the sum of the parameters' log densities", describe(lp), want))
  if (is.numeric(lp) && length(lp) == 1L && !is.na(lp) && lp == Inf)
    return("gave +Inf; a log density must lie below +Inf")
  sprintf("gave %s; %s", value_text(lp), want)
}

# log_prior at each chain's start: finite numbers.
check_start_prior <- function(log_prior, start) {
  chains <- nrow(start)
  vapply(seq_len(chains), function(k) {
    at <- if (chains > 1L) sprintf("start[%d, ]", k) else "start"
    what <- sprintf("log_prior(%s)", at)
    lp <- tryCatch(outside(log_prior(start[k, ])), error = function(e)
      fail("pmmh(): log_prior failed at '%s': %s%s", at, conditionMessage(e), unnamed_hint(log_prior, colnames(start))))
    if (!is.null(fault <- prior_fault(lp))) fail("pmmh(): %s %s", what, fault)
    if (lp == -Inf) fail("pmmh(): %s is -Inf; 'start' must lie where the prior density is above 0", what)
    as.double(lp)
  }, numeric(1))
}

# What model gives at theta, or an error naming `what` (model(start)).
check_model_at <- function(model, theta, what) {
  m <- tryCatch(outside(model(theta)), error = function(e)
    fail("pmmh(): 'model' failed in %s: %s%s", what, conditionMessage(e), unnamed_hint(model, names(theta))))
  if (!is.null(fault <- model_fault(m)))
    fail("pmmh(): 'model' must give the functions particle_filter() takes; %s %s", what, fault)
  as_model(m, "pmmh", what)
}

