# Argument checks shared by the R functions.  Each stop() names the argument.
#
# ready_weights() is the one check of weights: every function that takes
# weights calls it once, and it gives them as plain doubles with their sum
# (log-weights already normalised, with a sum of 1), or stops naming the
# first fault.  resample() alone passes plain doubles that are plainly good
# without calling it (its fast path); whatever else it is given goes through
# ready_weights().  normalised() is the one normalisation of linear weights.

# A number of bytes as R prints an object's size: "7.6 Mb".
bytes_text <- function(bytes) format(structure(bytes, class = "object_size"), units = "auto")

# The most elements a 32-bit count holds: the longest vector, and the most
# indices or particles, that the library takes.
max_count <- .Machine$integer.max

# Linear weights adding up to more than this may overflow the library's sum.
half_double_max <- .Machine$double.xmax / 2

# Weights adding up to 1 within this (as sum() adds them) go to the library as
# they are; others are normalised first.
sum_tolerance <- 1e-12

# The user's weights w ready for the routines: list(w = plain doubles, total =
# their sum), for log-weights the weights normalised by renormalize_R with a
# total of 1; with unit = TRUE, for a routine that takes weights adding up to
# 1, linear weights that do not within sum_tolerance are normalised too.
# summed = FALSE is for a caller that normalises linear weights whatever
# their sum: no sum is taken, the smallest and largest weight decide, and
# total is a bound above the sum, the largest weight times their number.
# Good linear weights are finite and nonnegative with a positive sum (which
# may overflow to Inf); good log-weights are not NA, NaN or +Inf, and at
# least one is above -Inf.  Anything else stops, naming the first fault.  The
# numbers of a vector with a class come from as.double(), which uses the
# class's own method; every other attribute of w is kept.
ready_weights <- function(w, log, unit = FALSE, summed = TRUE) {
  # Plain doubles and a flag of TRUE or FALSE, the usual call, need no
  # conversion.
  if (!(is.double(w) && !is.object(w) && is.logical(log) && length(log) == 1L && !is.na(log))) {
    check_flag(log, "log")
    if (!is.numeric(w)) fail("'w' must be a numeric vector, not %s", class(w)[1L])
    w <- plain_numbers(w, "w")
  }
  nW <- length(w)
  if (nW == 0L || nW > max_count) {
    if (nW == 0L) fail("'w' must hold at least one weight")
    check_length(nW, "w")
  }
  if (log) {
    # renormalize_R makes every weight NaN for bad log-weights: the largest
    # is then NaN or +Inf, or all are -Inf.
    out <- normalised_weights(w, TRUE, nW)
    if (is.na(out[[1L]])) weight_fault(w, log)
    return(list(w = out, total = 1))
  }
  if (!summed) {
    # min() is NA or NaN when some weight is; a largest weight of 0 leaves
    # no weight above 0.
    lo <- min(w)
    hi <- max(w)
    if (is.na(lo) || lo < 0 || hi == Inf || hi == 0) weight_fault(w, log)
    return(list(w = w, total = hi * nW))
  }
  total <- sum(w)
  # A NaN or NA weight makes the sum NA, so min() sees only numbers.
  if (is.na(total) || total <= 0 || min(w) < 0 || (total == Inf && max(w) == Inf)) weight_fault(w, log)
  if (unit && abs(total - 1) > sum_tolerance) return(list(w = normalised(w, total), total = 1))
  list(w = w, total = total)
}

# x's numbers as a plain double vector: through as.double() when x has a
# class, which may store its numbers in another form, keeping x's other
# attributes (names, dim, dimnames).
plain_numbers <- function(x, arg) {
  if (is.object(x)) {
    keep <- attributes(x)
    keep$class <- NULL
    v <- as.double(x)
    if (length(v) != length(x)) fail("'%s' of class %s gives %d numbers for its %d elements", arg,
                                     class(x)[1L], length(v), length(x))
    attributes(v) <- keep
    return(v)
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  x
}

# The fault in plain double weights that ready_weights() refused.
weight_fault <- function(w, log) {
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

# Linear weights that ready_weights() accepted, with their sum (or a bound
# above it), normalised as renormalize_R normalises them: each divided by
# their left-to-right double sum.  A sum that overflows to Inf would make
# every weight 0; such weights are first divided by the largest, whose
# ratios to it cannot overflow.
normalised <- function(w, total) {
  out <- normalised_weights(w, FALSE)
  if (total > half_double_max && !(sum(out) > 0)) out <- normalised_weights(w / max(w), FALSE)
  out
}

# A vector length must fit the 32-bit count the library takes.  Separate from
# the vector, so that the limit can be tested with a number.
check_length <- function(len, arg) {
  if (len > max_count)
    fail("'%s' has %.0f elements; a 32-bit count holds at most %d", arg, len, max_count)
  invisible(len)
}

check_flag <- function(x, arg, caller = who()) {
  if (!(is.logical(x) && length(x) == 1L && !is.na(x))) fail("%s'%s' must be TRUE or FALSE", in_caller(caller), arg)
  x
}

# An error for any argument in ... of a method, whose generic has them:
# naming them, by name or by place.
unknown_arguments <- function(caller, ...) {
  if (...length() == 0L) return(invisible())
  given <- names(list(...))
  if (is.null(given)) given <- character(...length())
  named <- ifelse(nzchar(given), sprintf("'%s'", given), sprintf("#%d", seq_len(...length())))
  fail("%s(): unknown argument%s %s", caller, if (...length() > 1L) "s" else "", paste(named, collapse = ", "))
}

# An error for any argument in ... of the continuation of a fit, which goes
# on with the fit's own settings: naming them, by name or as unnamed.
no_settings <- function(...) {
  if (...length() == 0L) return(invisible())
  given <- names(list(...))
  if (is.null(given)) given <- rep("", ...length())
  fail("%s(): a fit continues with its own settings; %s cannot be given (start a new run for other settings)",
       who(), paste0("'", ifelse(nzchar(given), given, "<unnamed>"), "'", collapse = ", "))
}

# The start of a message that names the function it comes from: "paths(): ",
# or "" for the functions whose messages name only the argument (caller
# NULL: none is calling, or the caller adds its name itself).
in_caller <- function(caller) if (is.null(caller)) "" else paste0(caller, "(): ")

# A count as an integer: a single whole number from `from` to max_count.
check_count <- function(x, arg, from, caller = who()) {
  if (is.numeric(x) && length(x) == 1L && !is.object(x) && !is.na(x) && x >= from && x <= max_count && floor(x) == x)
    return(as.integer(x))
  scalar <- is.numeric(x) && length(x) == 1L
  if (scalar && is.object(x)) x <- plain_numbers(x, arg)
  if (!scalar || is.na(x) || x < from || x > max_count || floor(x) != x)
    fail("%s'%s' must be a single whole number from %d to %d, not %s", in_caller(caller), arg, from, max_count,
         if (scalar) exact(x) else describe(x))
  as.integer(x)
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
  u <- plain_numbers(u, "u")
  if (length(u) && (is.na(lo <- min(u)) || lo < 0 || max(u) > 1)) {
    k <- which.max(is.na(u) | u < 0 | u > 1)  # the first point out of [0, 1]
    fail("'u' has %s at position %d; points must lie in [0, 1]", format(u[k], digits = 15), k)
  }
  u
}

# A few words for a value: "999 values", "a 1000 x 3 matrix", "a character
# vector", "NULL", "NA".
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.atomic(x) && length(x) == 1L && is.null(dim(x)) && is.na(x) && !is.object(x)) return("NA")
  d <- dim(x)
  if (is.numeric(x)) {
    if (length(d) == 2L) return(sprintf("a %d x %d matrix", d[[1L]], d[[2L]]))
    if (is.null(d)) return(sprintf("%d value%s", length(x), if (length(x) == 1L) "" else "s"))
  }
  if (is.data.frame(x)) return("a data frame")
  if (is.function(x)) return("a function")
  if (is.list(x)) return(sprintf("a list of %d", length(x)))
  if (is.matrix(x)) return(sprintf("a %s matrix", typeof(x)))
  if (is.array(x)) return(sprintf("a %s array", typeof(x)))
  sprintf("a %s %s", class(x)[1L], if (is.atomic(x)) "vector" else "object")
}

counted <- function(k, what) sprintf("%d %s%s", k, what, if (k == 1) "" else "s")
