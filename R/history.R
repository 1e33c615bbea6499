# The history of a filter: what it keeps of each time for paths() and
# plot(), bound into matrices when it ends, and what that costs in memory.
#
# As it goes, the filter keeps in four lists of a slot per time the particles
# as weighed, their log-weights (less their log-sum lz, kept apart so that no
# vector is made for them at each time) and the parents that resampling drew
# (NULL where it did not): filter_history() binds them at the end, which
# costs less than writing a row of a matrix at each time.

# The history of a filter from the lists that run_filter() kept, over the
# times it weighed (the first `last` of them, all but after a collapse), the
# first being time t0 + 1: for the times after a collapse no particles and
# rows of NA; for the parents, NA at the first time and 1:n at a time after
# no resampling.  The log-weights at time i are past_lw[[i]] less their
# log-sum past_lz[i].  final: the indices drawn at the last time, NULL if
# none were.
filter_history <- function(past_x, past_lw, past_lz, past_parents, last, n, t0, final) {
  nT <- length(past_x)
  every_one <- seq_len(n)
  for (i in seq_len(nT)) {
    if (i > last) past_lw[[i]] <- rep(NA_real_, n)
    if (is.null(past_parents[[i]]))
      past_parents[[i]] <- if (i > last || t0 + i == 1L) rep(NA_integer_, n) else every_one
  }
  # Row i of the bound log-weights less past_lz[i]: the same subtraction,
  # to the bit, as a - lz at time i.
  list(particles = past_x, log_weights = do.call(rbind, past_lw) - past_lz, ancestors = do.call(rbind, past_parents),
       final_ancestors = if (is.null(final) || last < nT) seq_len(n) else final)
}

# The numbers a history holds, in bytes: 8 a number of the particles and a
# log-weight, 4 a parent.
history_bytes <- function(h) 8 * sum(lengths(h$particles)) + 8 * length(h$log_weights) + 4 * length(h$ancestors)

# For an error that is memory running out, what the history holds after the
# first `times` times of n particles of cols components (NULL: one; NA: not
# yet known), and how to keep less; "" for any other error.
history_note <- function(e, n, times, cols) {
  if (!out_of_memory_error(e)) return("")
  sprintf("; the history holds about %s after %s%s", bytes_text(history_peak(n, times, cols, bound = FALSE)),
          counted(times, "time"), keep_less)
}
keep_less <- paste0("; to keep less, run with history = FALSE and record = what you need of each time, ",
                    "or with fewer particles, or over fewer times and go on with update()")

# The bytes that the history of nT times of n particles with cols components
# (NULL: one; NA: one, not yet known) holds as the filter goes: 8 a number of
# the particles, 8 a log-weight, 4 a parent, 8 T n (d + 1.5) in all; and at
# its peak, while it is bound at the end, where the log-weights and parents
# are held twice, 8 T n (d + 3).
history_peak <- function(n, nT, cols, bound = TRUE) {
  d <- if (is.null(cols) || is.na(cols)) 1 else cols
  8 * nT * n * (d + if (bound) 3 else 1.5)
}

# The number of distinct ancestors that the particles at the last time
# weighed have at each time, NA after a collapse: n at that time, falling
# going back as the genealogy collapses.
lineage_counts <- function(h) {
  nT <- length(h$particles)
  last <- max(which(!vapply(h$particles, is.null, logical(1))))
  counts <- rep(NA_integer_, nT)
  ids <- seq_len(ncol(h$ancestors))
  counts[last] <- length(ids)
  for (t in rev(seq_len(last - 1L))) {
    ids <- unique(h$ancestors[t + 1L, ids])
    counts[t] <- length(ids)
  }
  counts
}
