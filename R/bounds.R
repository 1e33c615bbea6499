# Bounded parameters, for the algorithms that move parameters by a random
# walk (pmmh(), mif()): each parameter moves on an unbounded scale z, from
# which its value theta always lies inside its bounds:
#   (-Inf, Inf)     theta = z;
#   (lower, Inf)    theta = lower + exp(z);
#   (-Inf, upper)   theta = upper - exp(z);
#   (lower, upper)  theta = lower + (upper - lower) plogis(z).
# A parameter's values are a named vector (one point) or the named columns
# of a matrix (a point per row, as the particles of an iterated filter carry
# them).

# The bounds of the parameters `names` in the one form a fit keeps: a named
# vector of each side with a value for every parameter, -Inf and Inf for
# none.  lower and upper are NULL or named numeric vectors naming some of
# the parameters, with lower < upper.
parameter_bounds <- function(lower, upper, names) {
  side <- function(b, arg, default) {
    out <- stats::setNames(rep(default, length(names)), names)
    if (is.null(b)) return(out)
    if (!is.numeric(b) || is.object(b) || anyNA(b) || is.null(names(b)) || !all(nzchar(names(b))) || anyDuplicated(names(b)))
      fail("%s(): '%s' must be a named numeric vector of bounds, one per parameter it bounds, not %s", who(), arg,
           if (is.numeric(b) && is.null(names(b))) "one without names" else describe(b))
    unknown <- setdiff(names(b), names)
    if (length(unknown)) not_parameters(arg, unknown, names)
    out[names(b)] <- as.double(b)
    out
  }
  lower <- side(lower, "lower", -Inf)
  upper <- side(upper, "upper", Inf)
  bad <- which(!(lower < upper) | lower == Inf | upper == -Inf)
  if (length(bad))
    fail("%s(): the bounds of '%s' leave no room: lower %s, upper %s", who(), names[[bad[[1L]]]],
         format(lower[[bad[[1L]]]]), format(upper[[bad[[1L]]]]))
  list(lower = lower, upper = upper)
}

is_bounded <- function(bounds) any(is.finite(bounds$lower) | is.finite(bounds$upper))

# Points theta (a named vector or a matrix of named columns) that must lie
# strictly inside their bounds: else an error naming the first parameter
# outside them, and `what` (such as "start" or "start[2, ]").
check_within <- function(theta, bounds, what) {
  m <- if (is.matrix(theta)) theta else t(theta)
  for (p in colnames(m)) {
    v <- m[, p]
    out <- which(!(v > bounds$lower[[p]] & v < bounds$upper[[p]]))
    if (length(out))
      fail("%s(): %s has %s = %s, outside its bounds (%s, %s); it must lie strictly inside them", who(),
           if (is.matrix(theta) && nrow(theta) > 1L) sprintf("%s[%d, ]", what, out[[1L]]) else what, p,
           format(v[[out[[1L]]]]), format(bounds$lower[[p]]), format(bounds$upper[[p]]))
  }
  invisible(theta)
}

# The columns of x (a matrix, or a named vector as one row) transformed
# column by column by f(values, lower, upper), keeping x's shape.
by_parameter <- function(x, bounds, f) {
  if (!is.matrix(x)) {
    out <- x
    for (p in names(x)) out[[p]] <- f(x[[p]], bounds$lower[[p]], bounds$upper[[p]])
    return(out)
  }
  for (p in colnames(x)) x[, p] <- f(x[, p], bounds$lower[[p]], bounds$upper[[p]])
  x
}

to_unbounded <- function(theta, bounds)
  by_parameter(theta, bounds, function(v, lo, hi) {
    if (lo == -Inf && hi == Inf) v
    else if (hi == Inf) log(v - lo)
    else if (lo == -Inf) log(hi - v)
    else stats::qlogis((v - lo) / (hi - lo))
  })

to_bounded <- function(z, bounds)
  by_parameter(z, bounds, function(v, lo, hi) {
    if (lo == -Inf && hi == Inf) v
    else if (hi == Inf) lo + exp(v)
    else if (lo == -Inf) hi - exp(v)
    else lo + (hi - lo) * stats::plogis(v)
  })

# log |d theta / d z| of one point z (a named vector) on the unbounded
# scale, summed over the parameters: what the log density of z gains over
# that of theta, so that a chain on z has theta's law.
log_jacobian <- function(z, bounds) {
  sum(vapply(names(z), function(p) {
    lo <- bounds$lower[[p]]
    hi <- bounds$upper[[p]]
    v <- z[[p]]
    if (lo == -Inf && hi == Inf) 0
    else if (lo == -Inf || hi == Inf) v
    else log(hi - lo) + stats::plogis(v, log.p = TRUE) + stats::plogis(-v, log.p = TRUE)
  }, numeric(1)))
}

# The error of an argument that names what are not parameters (unknown)
# among the parameters `names`.
not_parameters <- function(arg, unknown, names)
  fail("%s(): '%s' names %s, which %s; the parameters are %s", who(), arg, paste0("'", unknown, "'", collapse = ", "),
       if (length(unknown) == 1L) "is not a parameter" else "are not parameters", paste(names, collapse = ", "))
