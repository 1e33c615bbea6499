# The package's calls of the library's routines: the only place that calls
# .C, each with vectors of the types its routine reads and writes (plain
# doubles for weights and points, integers for counts, codes and ids), which
# the callers have made so.  The routines check nothing; the callers have
# checked the weights and counts.

# w normalised, from log-weights with log = TRUE: renormalize_R, which
# divides by the double sum (from exp(w - max(w)) for log-weights); n is
# length(w).
normalised_weights <- function(w, log, n = length(w)) .C(renormalize_R, w, n, if (log) 1L else 0L, NAOK = TRUE)[[1L]]

# The diagnostics of weights that add up to 1.
ess_of <- function(w, n = length(w)) .C(ess_R, n, w, 0, NAOK = TRUE)[[3L]]
cov2_of <- function(w) .C(cov2_R, length(w), w, 0, NAOK = TRUE)[[3L]]
entropy_of <- function(w) .C(entropy_R, length(w), w, 0, NAOK = TRUE)[[3L]]

# nI ids drawn by method `code` from weights w adding up to 1, 1-based.  The
# ids start at -1, which no drawn id is: a routine that cannot allocate its
# scratch memory writes no id, or (residual resampling) none of those it
# draws last, so the last id tells whether it wrote them.  caller and t name
# the function and the time of a filter in the error.
draw_ids <- function(w, nI, code, caller, t = NULL) {
  # unwritten(nI) without its call when the kept ids have that length, as
  # they have from the second call of a filter or of a loop on: at ten
  # particles the call is a twentieth of resample().
  ids <- kept$ids
  if (length(ids) != nI) ids <- unwritten(nI)
  ids <- .C(resample_R, length(w), w, nI, ids, code, NAOK = TRUE)[[4L]]
  if (ids[[nI]] < 0L) out_of_memory(caller, nI, t)
  ids + 1L
}

# The particles that the points u map to through the running totals of the
# weights w, which add up to 1: 1-based, in the order of sort(u).  The ids
# start at -1, as in resample().
map_points <- function(w, u, caller, t = NULL) {
  nU <- length(u)
  ids <- .C(inverse_cdf_weights_R, length(w), w, nU, u, unwritten(nU), NAOK = TRUE)[[5L]]
  if (ids[[nU]] < 0L) out_of_memory(caller, nU, t)
  ids + 1L
}

# The particle that the one point u maps to through the running totals of
# the n weights w: map_points() without the bookkeeping of a vector of
# points, which costs a backward draw of paths() as much as the walk itself.
map_point <- function(w, u, n, caller, t) {
  id <- .C(inverse_cdf_weights_R, n, w, 1L, u, -1L, NAOK = TRUE)[[5L]]
  if (id < 0L) out_of_memory(caller, 1L, t)
  id + 1L
}

# n ids of -1, which no drawn id is, for a routine to write over.  .C
# writes into a copy, so up to a million of them (4 MB) are kept for the
# next call of the same length: a new vector each call made resampling 1e4
# to 1e6 ids up to 40 % slower, measured against the kept zeros it replaced.
unwritten <- function(n) {
  ids <- kept$ids
  if (length(ids) == n) return(ids)
  ids <- rep.int(-1L, n)
  if (n <= 1e6) kept$ids <- ids
  ids
}
kept <- new.env(parent = emptyenv())

# The error for ids that a routine did not write (t: the time of a filter).
out_of_memory <- function(caller, nI, t = NULL) {
  stop(tavrin_error(sprintf("%s(): memory ran out%s: drawing %d indices needs about %s of scratch memory beside the result",
                            caller, if (is.null(t)) "" else sprintf(" at t = %d", t), nI, bytes_text(8 * nI)),
                    class = "tavrin_memory_error"))
}
