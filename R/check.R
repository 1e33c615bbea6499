# Argument checks shared by the R functions.
#
# One predicate decides whether the weights are good, weight_total(), for all
# six functions; for linear weights it uses primitives only, so that it
# costs little beside the .C call that follows it at ten particles.  When it
# refuses them, usable_weights() gives their numbers as plain doubles if that
# is all they lacked, and otherwise finds the first fault and names it; it
# never decides on its own.  The one shortcut is renormalize(), which takes
# plain linear weights whose normalised form shows no fault and hands every
# other call to weight_total().  Each stop() names the argument.

fail <- function(...) stop(sprintf(...), call. = FALSE)

# Linear weights adding up to more than this may overflow the library's sum.
half_double_max <- .Machine$double.xmax / 2

# Weights adding up to 1 within this (as sum() adds them) go to the library as
# they are; others are normalised first.
sum_tolerance <- 1e-12

# For linear weights, their sum; for log-weights, the weights normalised by
# renormalize_R; NA when w is not a plain double vector of good weights or
# log is not TRUE or FALSE.  Callers look at the first element.  Good linear
# weights are finite and nonnegative with a positive sum (which may exceed
# half_double_max); a NaN or NA weight makes sum() NA, so which.min() only
# sees numbers.  Good log-weights are not NA, NaN or +Inf, and at least one
# is above -Inf; renormalize_R makes every weight NaN for any other: its
# largest log-weight is then NaN or infinite, or a weight NaN, and so is
# their sum.  Deciding on what it gives saves a pass of max() over the
# log-weights.
weight_total <- function(w, log) {
  if (is.double(w) && !is.object(w) && length(w) <= 2147483647 &&
      is.logical(log) && length(log) == 1L && !is.na(log)) {
    if (!log) {
      s <- sum(w)
      if (!is.na(s) && s > 0 && w[[which.min(w)]] >= 0 && (s <= half_double_max || max(w) < Inf)) return(s)
    } else if (length(w)) {
      return(.C(renormalize_R, w, length(w), 1L, NAOK = TRUE)[[1L]])
    }
  }
  NA_real_
}

# What weight_total() refused: the numbers of w as doubles when w holds good
# weights of another type (integers, or numbers with a class of their own),
# else an error naming the first fault.  Numbers are what is.numeric()
# accepts: not factors, dates, date-times or time differences, whose classes
# say they are not numbers.  The result keeps every attribute of w but its
# class.
usable_weights <- function(w, log) {
  check_flag(log, "log")
  if (!is.numeric(w)) fail("'w' must be a numeric vector, not %s", class(w)[1L])
  if (is.object(w)) w <- unclass(w)
  if (!is.double(w)) storage.mode(w) <- "double"
  if (is.na(weight_total(w, log)[[1L]])) weight_fault(w, log)
  w
}

# The fault in plain double weights that weight_total() refused.
weight_fault <- function(w, log) {
  nW <- length(w)
  if (nW == 0L) fail("'w' must hold at least one weight")
  check_length(nW, "w")
  bad <- if (log) is.na(w) | w == Inf else is.na(w) | w < 0 | is.infinite(w)
  if (!any(bad))
    fail(if (log) "'w' has no weight above 0: every log-weight is -Inf" else "'w' has no weight above 0")
  k <- which.max(bad)  # the first TRUE
  x <- w[[k]]
  what <- if (is.nan(x)) "NaN" else if (is.na(x)) "NA"
          else if (log) "a log-weight of +Inf"
          else if (x == Inf) "an infinite weight"
          else "a negative weight"
  fail("'w' has %s at position %d%s", what, k, if (!is.na(x) && x < 0) sprintf(" (%g)", x) else "")
}

# A vector length must fit the 32-bit count the library takes.  Separate from
# the vector, so that the limit can be tested with a number.
check_length <- function(len, arg) {
  if (len > .Machine$integer.max)
    fail("'%s' has %.0f elements; a 32-bit count holds at most %d", arg, len, .Machine$integer.max)
  invisible(len)
}

check_flag <- function(x, arg) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) fail("'%s' must be TRUE or FALSE", arg)
  x
}

# The error for an n that resample() refused: n must be a single whole
# number from 0 to .Machine$integer.max.
bad_count <- function(n) {
  fail("'n' must be a single whole number from 0 to %d, not %s", .Machine$integer.max,
       if (is.numeric(n) && length(n) == 1L) exact(n)
       else sprintf("a %s vector of length %d", class(n)[1L], length(n)))
}

# x printed with as few digits as show it exactly: 3.0000000000000004, not 3.
exact <- function(x) {
  for (d in 15:17) {
    s <- format(x, digits = d)
    if (!is.finite(x) || as.numeric(s) == x) break
  }
  s
}

# Points for the mapping: numbers in [0, 1], no NA.
check_points <- function(u) {
  if (!is.numeric(u)) fail("'u' must be a numeric vector, not %s", class(u)[1L])
  check_length(length(u), "u")
  if (is.object(u)) u <- unclass(u)
  if (!is.double(u)) u <- as.double(u)
  if (length(u) && (is.na(lo <- min(u)) || lo < 0 || max(u) > 1)) {
    k <- which.max(is.na(u) | u < 0 | u > 1)  # the first point out of [0, 1]
    fail("'u' has %s at position %d; points must lie in [0, 1]", format(u[k], digits = 15), k)
  }
  u
}

# The routines that the R functions call (renormalize_R, ess_R, cov2_R,
# entropy_R, resample_R, inverse_cdf_weights_R) are bound in the namespace,
# as useDynLib() in NAMESPACE names them, when the package is loaded.  .C
# given such a symbol goes straight to its address; given a name, it would
# look the symbol up at every call, a fifth of what .C costs at ten
# particles.  Unloading the library clears the addresses, and .C then
# refuses them with an error.
