# Argument checks shared by the R functions.  Each check makes as few passes
# over a vector as it can (for linear weights, min() and sum() catch NA, NaN,
# negative and infinite values between them) and looks for the first
# offending position only once it knows there is one.  Each stop() names the
# argument.

fail <- function(...) stop(sprintf(...), call. = FALSE)

# Linear weights adding up to more than this may overflow the library's sum.
half_double_max <- .Machine$double.xmax / 2

# A vector length must fit the 32-bit count the library takes.  Separate from
# the vector, so that the limit can be tested with a number.
check_length <- function(len, arg) {
  if (len > .Machine$integer.max)
    fail("'%s' has %.0f elements; a 32-bit count holds at most %d", arg, len, .Machine$integer.max)
  invisible(len)
}

check_flag <- function(x, arg) {
  if (!(isTRUE(x) || isFALSE(x))) fail("'%s' must be TRUE or FALSE", arg)
  x
}

# The weights as doubles, ready for renormalize_R, and for linear weights
# their sum as sum() adds them (NA for log-weights).  Linear weights must be
# finite and nonnegative, log-weights anything but NA, NaN and +Inf (-Inf is
# a weight of 0); at least one weight must be positive.
check_weights <- function(w, log) {
  if (!is.numeric(w)) fail("'w' must be a numeric vector, not %s", class(w)[1L])
  nW <- length(w)
  if (nW == 0L) fail("'w' must hold at least one weight")
  check_length(nW, "w")
  if (!is.double(w)) storage.mode(w) <- "double"  # keeps the names
  if (log) {
    hi <- max(w)  # NA or NaN if any weight is
    if (is.na(hi) || hi == Inf) bad_weight(w, log)
    if (hi == -Inf) fail("'w' has no weight above 0: every log-weight is -Inf")
    return(list(w = w, sum = NA_real_))
  }
  lo <- min(w)  # NA or NaN if any weight is
  if (is.na(lo) || lo < 0) bad_weight(w, log)
  s <- sum(w)
  if (s > half_double_max) {  # Inf for an infinite weight
    if (any(w == Inf)) bad_weight(w, log)
    # The library's left-to-right double sum of weights this large could
    # overflow to Inf and normalise every weight to 0; their ratios to the
    # largest cannot.
    w <- w / max(w)
    s <- sum(w)
  }
  if (s == 0) fail("'w' has no weight above 0")
  list(w = w, sum = s)
}

# The error for the first weight that check_weights() refuses.
bad_weight <- function(w, log) {
  bad <- if (log) is.na(w) | w == Inf else is.na(w) | w < 0 | is.infinite(w)
  k <- which.max(bad)  # the first TRUE
  x <- w[k]
  what <- if (is.nan(x)) "NaN" else if (is.na(x)) "NA"
          else if (log) "a log-weight of +Inf"
          else if (x == Inf) "an infinite weight"
          else "a negative weight"
  fail("'w' has %s at position %d%s", what, k, if (!is.na(x) && x < 0) sprintf(" (%g)", x) else "")
}

# n as an integer: a single whole number from 0 to .Machine$integer.max.
check_n <- function(n) {
  scalar <- is.numeric(n) && length(n) == 1L
  if (!scalar || is.na(n) || n < 0 || n > .Machine$integer.max || n != trunc(n))
    fail("'n' must be a single whole number from 0 to %d, not %s", .Machine$integer.max,
         if (scalar) format(n, digits = 15) else sprintf("a %s vector of length %d", class(n)[1L], length(n)))
  as.integer(n)
}

# Points for the mapping: numbers in [0, 1], no NA.
check_points <- function(u) {
  if (!is.numeric(u)) fail("'u' must be a numeric vector, not %s", class(u)[1L])
  check_length(length(u), "u")
  if (!is.double(u)) u <- as.double(u)
  if (length(u) && (is.na(lo <- min(u)) || lo < 0 || max(u) > 1)) {
    k <- which.max(is.na(u) | u < 0 | u > 1)  # the first point out of [0, 1]
    fail("'u' has %s at position %d; points must lie in [0, 1]", format(u[k], digits = 15), k)
  }
  u
}
