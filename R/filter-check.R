# The checks of particle_filter(): its arguments once, before the first
# time, and what the user's functions give at every time.  Each error names
# the argument, or the function and the time step.  The checks at each time
# make one pass over a result (anyNA() or max()) and look for the first
# offending particle only once they know there is one.

# The observations, with what the loop needs to take observation t: y itself
# (a data frame as a matrix, without its times), whether it has a row per
# time, the number of times, their times and the name of the column that
# held them as given (NULL: "time", if y has one).  caller: the function
# whose arguments these are, named in the messages ("particle_filter",
# "update"), or NULL when the caller names itself.
filter_data <- function(y, caller = NULL, times = NULL) {
  y_given <- y
  check_times_name(y, times, caller)
  if (has_time_column(y, times)) check_time_column(y, caller, time_name(times))
  y <- without_times(y, times)
  if (is.data.frame(y)) {
    if (!all(vapply(y, is.numeric, logical(1))))
      fail("%s'y' is a data frame with columns that are not numeric; give a matrix or a list", in_caller(caller))
    y <- as.matrix(y)
  }
  if (!(is.atomic(y) || is.list(y)) || is.null(y))
    fail("%s'y' must be a vector, a matrix or a list of observations, not %s", in_caller(caller), describe(y))
  rows <- is.matrix(y)
  nT <- if (rows) nrow(y) else length(y)
  if (nT == 0L) fail("%s'y' holds no observations", in_caller(caller))
  list(y = y, rows = rows, nT = nT, time = observation_times(y_given, nT, times), y_given = y_given, times = times)
}

time_name <- function(times) if (is.null(times)) "time" else times

# A data frame or a matrix with a column of times ("time", or the one named
# by `times`), as data are often kept beside their times: that column holds
# the times and the others the observation, so that the times are never
# filtered as a component of it.
has_time_column <- function(y, times = NULL) (is.data.frame(y) || is.matrix(y)) && time_name(times) %in% colnames(y)

without_times <- function(y, times = NULL)
  if (has_time_column(y, times)) y[, colnames(y) != time_name(times), drop = FALSE] else y

# The times of observations y over nT times: their column of times, the
# times of a time series, else 1:nT.
observation_times <- function(y, nT, times = NULL) {
  if (has_time_column(y, times)) return(as.numeric(y[, time_name(times)]))
  if (stats::is.ts(y)) return(as.numeric(stats::time(y)))
  seq_len(nT)
}

# `times`, where given, names one column of y.
check_times_name <- function(y, times, caller) {
  if (is.null(times)) return(invisible())
  if (!is.character(times) || length(times) != 1L || is.na(times) || !nzchar(times))
    fail("%s'times' must be the name of the column of 'y' that holds the times, not %s", in_caller(caller),
         describe(times))
  if (!(is.data.frame(y) || is.matrix(y)))
    fail("%s'times' is \"%s\", a column of 'y'; 'y' is %s, without columns: give a data frame or a matrix",
         in_caller(caller), times, describe(y))
  if (!(times %in% colnames(y)))
    fail("%s'times' is \"%s\", which is not a column of 'y'; its columns are %s", in_caller(caller), times,
         if (is.null(colnames(y))) "not named" else paste0("'", colnames(y), "'", collapse = ", "))
}

# The column of times of y checked: one column of numbers that do not
# decrease, beside at least one column of observations.
check_time_column <- function(y, caller, name = "time") {
  if (sum(colnames(y) == name) > 1L) fail("%s'y' has %d columns named '%s'; give one", in_caller(caller),
                                          sum(colnames(y) == name), name)
  if (ncol(y) == 1L)
    fail("%s'y' has a column '%s' and no other: the observations go in columns beside the times", in_caller(caller),
         name)
  time <- y[, name]
  if (!is.numeric(time) || is.object(time))
    fail("%s'y' has a column '%s' of %s; the times must be numbers", in_caller(caller), name, describe(time))
  bad <- which(!is.finite(time) | c(FALSE, diff(time) < 0))
  if (length(bad))
    fail("%s'y' has a column '%s' with %s at row %d; the times must be finite numbers that do not decrease",
         in_caller(caller), name, if (!is.finite(time[[bad[[1L]]]])) format(time[[bad[[1L]]]])
                                  else sprintf("%s after %s", format(time[[bad[[1L]]]]), format(time[[bad[[1L]] - 1L]])),
         bad[[1L]])
}

# The model of the functions given one by one, as particle_filter(y, init,
# transition, log_density) takes them: with a proposal, the transition may
# be left out.
filter_functions <- function(init, transition, log_density, proposal, caller) {
  parts <- list(init = init, transition = transition, log_density = log_density, proposal = proposal)
  check_model_parts(parts, caller)
  new_model(parts)
}

# The settings of a filter, checked, in the one form that run_filter()
# takes: n, the method by its full name, the threshold, whether to keep the
# history, record() or NULL, and whether to keep the one-step predictive
# figures.  particle_filter(), update() and pmmh() build them here.
filter_settings <- function(n, method, threshold, history, record = NULL, caller = NULL, predictive = FALSE) {
  if (!is.null(record)) check_function(record, "record", caller)
  list(n = check_count(n, "n", from = 1, caller),
       method = resample_methods[[match_name(method, resample_methods, "method", caller)]],
       threshold = filter_threshold(threshold, caller), history = check_flag(history, "history", caller),
       record = record, predictive = check_flag(predictive, "predictive", caller))
}

# The threads of a filter: NULL, to draw from R's generator, or a count, to
# run on the parallel streams a C++ model whose init and transition draw
# from the generator they are given.
filter_threads <- function(threads, model, caller) {
  if (is.null(threads)) return(NULL)
  threads <- check_count(threads, "threads", from = 1, caller)
  cpp <- if (inherits(model, "tavrin_cpp_model")) attr(model, "tavrin_cpp")
  if (is.null(cpp))
    fail("%s'threads' runs a model of cpp_model() on parallel streams; this model is written in R: leave 'threads' unset",
         in_caller(caller))
  draws <- if (is.null(cpp$draws)) c(init = FALSE, transition = FALSE) else cpp$draws  # a model of before threads
  lacking <- names(draws)[!draws]
  if (length(lacking))
    fail(paste0("%s'threads' needs a model whose init and transition draw from the generator they are given; ",
                "the %s of %s take%s none (%s from R's generator directly, which threads cannot share): ",
                "write %s, drawing with rng.normal(mean, sd), rng.unif(), ... (see tavrin_model.h)"),
         in_caller(caller), paste(lacking, collapse = " and "), cpp$name,
         if (length(lacking) == 1L) "s" else "", if (length(lacking) == 1L) "it draws" else "they draw",
         paste(c(init = "template <class G> void init(tavrin::Particles x, G &rng) const",
                 transition = "template <class G> void transition(tavrin::Particles x, int t, G &rng) const",
                 proposal = paste("template <class G> void proposal(tavrin::Particles x, const tavrin::Observation &y,",
                                  "int t, double *log_weight, G &rng) const"))[lacking],
               collapse = " and "))
  threads
}

check_function <- function(f, arg, caller = NULL) {
  if (!is.function(f)) fail("%s'%s' must be a function, not %s", in_caller(caller), arg, describe(f))
}

filter_threshold <- function(threshold, caller = NULL) {
  scalar <- is.numeric(threshold) && length(threshold) == 1L
  if (!scalar || is.na(threshold) || threshold < 0 || threshold > 1)
    fail("%s'threshold' must be a single number from 0 to 1, not %s", in_caller(caller),
         if (scalar) exact(threshold) else describe(threshold))
  as.double(threshold)
}

# The particles that init (cols = NA: a vector or a matrix of n rows),
# transition or a proposal gave: the shape of the first, cols = NULL for a
# vector of n numbers, else an n x cols matrix; numbers, no NA.
check_particles <- function(x, n, cols, who, t) {
  d <- dim(x)
  ok <- is.numeric(x) && (if (is.null(d)) length(x) == n && !isTRUE(cols > 0L)
                          else length(d) == 2L && d[[1L]] == n && d[[2L]] >= 1L && !is.null(cols) &&
                            (is.na(cols) || d[[2L]] == cols))
  if (!ok) {
    want <- if (is.null(cols)) sprintf("%d values", n)
            else if (is.na(cols)) sprintf("%d values or a matrix of %d rows", n, n)
            else sprintf("a %d x %d matrix", n, cols)
    fail("%s %s at t = %d; expected %s", who, describe(x), t, want)
  }
  # The sum is finite unless a particle is NA, NaN or infinite, or the
  # particles are so large that their sum overflows.
  if (if (is.integer(x)) anyNA(x) else !is.finite(sum(x))) {
    bad <- !is.finite(x)
    if (any(bad)) {
      k <- which.max(bad)  # the first
      fail("%s %s at t = %d (particle %d); particles must be %s", who,
           if (is.nan(x[k])) "NaN" else if (is.na(x[k])) "NA" else if (x[k] > 0) "+Inf" else "-Inf",
           t, (k - 1L) %% n + 1L, if (is.na(x[k])) "numbers" else "finite")
    }
  }
  x
}

# n log-densities or log-weights: numbers, -Inf allowed, no NA, NaN or +Inf.
# They are given back as plain doubles, whatever their type and class
# (integers, a class with its own as.double()): the weights made from them
# go to the library's routines, which read and write doubles, and names or
# dims would follow the weights.
check_log_density <- function(g, n, who, t) {
  if (is.numeric(g) && (!is.double(g) || !is.null(attributes(g)))) g <- as.double(g)
  if (!is.numeric(g) || length(g) != n)
    fail("%s %s at t = %d; expected %d, one per particle%s", who, describe(g), t, n,
         if (length(g) == 1L && n > 1L && who == "log_density returned")
           " (for an NA observation, a log-density of 0 for each: rep(0, length(x)) or rep(0, nrow(x)))" else "")
  hi <- max(g)  # NA or NaN if any element is
  if (is.na(hi) || hi == Inf) {
    k <- which.max(is.na(g) | g == Inf)
    fail("%s %s at t = %d (particle %d); expected numbers below +Inf", who,
                if (is.nan(g[k])) "NaN" else if (is.na(g[k])) "NA" else "+Inf", t, k)
  }
  g
}

# What a proposal gave at time t: the list of x and log_weight.
check_proposal <- function(out, n, cols, t) {
  # [[ ]] and not $, which would take a partly matching name.
  if (!is.list(out) || is.null(out[["x"]]) || is.null(out[["log_weight"]]))
    fail("proposal returned %s at t = %d; expected list(x = <particles>, log_weight = <%d numbers>)",
                describe(out), t, n)
  list(x = check_particles(out[["x"]], n, cols, "proposal returned x =", t),
       log_weight = check_log_density(out[["log_weight"]], n, "proposal returned log_weight =", t))
}

# What record() gave at time t: numbers, as many as at its first call
# (width; NULL at the first call), NA allowed.
check_record <- function(out, width, t) {
  if (!is.numeric(out) || length(out) == 0L || !is.null(dim(out)))
    fail("record returned %s at t = %d; expected numbers%s", describe(out), t,
         if (!is.null(dim(out))) ", a vector (named, for several), not an array" else "")
  if (!is.null(width) && length(out) != width)
    fail("record returned %s at t = %d; expected %d, as at its first call", describe(out), t, width)
  out
}
