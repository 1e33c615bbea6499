# The conditional filter of pgibbs() for a C++ model, run whole in its
# compiled code (tavrin::conditional_r): the moves, the reference path held
# in the first slot, its ancestor by the class's log_transition, the
# multinomial resampling and the path drawn from the final weights, each
# draw the R loop's on R's generator, or with threads the moves on the
# parallel streams; the covariates' rows, if any, reach a class that reads
# them. NULL where the R loop must run it: a model of R, a package's parts
# without `conditional`, observations as a list, or resampling by another
# method.
cpp_pgibbs_path <- function(chain, m, theta, reference, i) {
  cpp <- if (inherits(m, "tavrin_cpp_model")) attr(m, "tavrin_cpp")
  if (is.null(cpp) || !identical(chain$filter$method, "multinomial")) return(NULL)
  data <- chain$data
  if (!data$rows && is.list(data$y)) return(NULL)
  parts <- cpp_parts(cpp)
  if (is.null(parts$conditional)) return(NULL)
  y <- if (data$rows) data$y else matrix(as.double(data$y), ncol = 1L)
  storage.mode(y) <- "double"
  n <- chain$settings$n
  threads <- if (is.null(chain$settings$threads)) 0L else as.integer(chain$settings$threads)
  ref <- if (is.null(reference)) double(0) else as.double(reference)
  args <- list(cpp$theta, y, n, ref, isTRUE(chain$settings$ancestor_sampling), threads)
  out <- do.call(parts$conditional, if (is.null(data$covar)) args else c(args, list(covariate_matrix(data$covar))))
  if (!is.null(out$failed)) cpp_pgibbs_failure(out$failed, chain$ctx, n, cpp$dim, theta, reference, i)
  nT <- nrow(y)
  if (cpp$dim == 1L) out$path else matrix(out$path, nT, cpp$dim, dimnames = list(NULL, NULL))
}

# The error of a sweep that stopped at time t, as the R loop's reads: what a
# part gave, through the R loop's checks; its exception, with the part and
# the time in the chain's context (pgibbs_error() adds the iteration, the
# runs the chain); a collapse; memory.
cpp_pgibbs_failure <- function(failed, ctx, n, d, theta, reference, i) {
  t <- failed$t
  ctx$t <- if (t > 0L) t else NA_integer_
  ctx$fn <- NULL
  switch(failed$fn,
    collapse = pgibbs_collapse(reference, t, i, theta),
    resample = out_of_memory("pgibbs", if (is.null(reference)) n else n - 1L, t),
    memory = stop(tavrin_error(sprintf("pgibbs(): memory ran out%s %s: %s", if (t > 0L) sprintf(" at t = %d", t) else "",
                                       if (i == 0L) sprintf("in the first filter at 'start' %s", theta_text(theta))
                                       else sprintf("in iteration %d", i), failed$message),
                               class = c("tavrin_memory_error", "tavrin_run_error"))))
  if (!is.null(failed$value)) {
    if (failed$fn == "log_density") check_log_density(failed$value, n, "log_density returned", t)
    else if (failed$fn == "log_transition") {
      check_log_density(failed$value, n, "log_transition returned", t)
      fail(paste0("conditional_filter(): every ancestor of the reference has weight 0 at t = %d: log_transition ",
                  "gives -Inf at t = %d from every particle of positive weight at t = %d"), t - 1L, t, t - 1L)
    } else {
      check_particles(failed$value, n, if (d > 1L) d else if (t > 1L) NULL else NA, paste(failed$fn, "returned"), t)
    }
  }
  ctx$fn <- failed$fn
  stop(failed$message, call. = FALSE)
}

# pgibbs()'s threads, checked: NULL, or a count for a C++ model (m, the
# family's at the start) whose init and transition draw from the generator
# they are given and whose parts run the conditional filter in C++, which
# resamples multinomially.
pgibbs_threads <- function(threads, m, y, times, method) {
  threads <- filter_threads(threads, m, "pgibbs")
  if (is.null(threads)) return(NULL)
  cpp <- attr(m, "tavrin_cpp")
  if (is.null(cpp_parts(cpp)$conditional))
    fail(paste0("pgibbs(): 'threads' needs the part 'conditional' of %s's compiled parts (tavrin::conditional_r), ",
                "which its cpp_model_family() lacks"), cpp$name)
  if (method != "multinomial")
    fail(paste0("pgibbs(): 'threads' runs the compiled conditional filter, which resamples multinomially; ",
                "method \"%s\" runs through the model's R functions: leave 'threads' unset or use \"multinomial\""), method)
  data <- filter_data(y, "pgibbs", times)
  if (!data$rows && is.list(data$y))
    fail("pgibbs(): 'threads' needs the observations as a vector or a matrix (a row per time), not a list")
  threads
}

# Whether a C++ family's conditional filter runs in the compiled code, where
# alone covariates reach its class: TRUE, or what check_covariate_parts()
# says of why not.
cpp_pgibbs_compiled <- function(model, data, method) {
  if (is.null(cpp_parts(attr(model, "tavrin_cpp"))$conditional))
    return("pgibbs() does not run: the family's compiled parts have no conditional")
  if (method != "multinomial") return(sprintf("pgibbs() does not run with method \"%s\"", method))
  if (!data$rows && is.list(data$y)) return("pgibbs() does not run for observations as a list")
  TRUE
}
