# The checks of the chains of pmmh() and mif(): their arguments, the start of
# every chain and what model() gives there, all before a chain runs.  Each
# error names the function and the argument, and the chain where there are
# several.

# expr, with an error of the filter's own checks (which name the argument)
# headed by "pmmh(): ".
pmmh_check <- function(expr) tryCatch(expr, error = function(e) fail("pmmh(): %s", conditionMessage(e)))

# start as a matrix with a row per chain and a named column per parameter;
# reserved: the names the chains keep columns of.  caller names the function
# in the messages.
check_start <- function(start, chains, caller = "pmmh", reserved = c("loglik", "log_prior")) {
  if (!is.numeric(start) || !length(start) || (!is.null(dim(start)) && length(dim(start)) != 2L))
    fail("%s(): 'start' must be a named numeric vector, or a matrix with a row per chain, not %s", caller,
         describe(start))
  if (!is.matrix(start)) start <- matrix(start, chains, length(start), byrow = TRUE, dimnames = list(NULL, names(start)))
  else if (nrow(start) != chains)
    fail("%s(): 'start' has %d rows; expected one per chain (chains = %d)", caller, nrow(start), chains)
  names <- colnames(start)
  if (is.null(names) || anyNA(names) || !all(nzchar(names)) || anyDuplicated(names))
    fail("%s(): 'start' must name each parameter once (names(start), or colnames() of a matrix)", caller)
  reserved <- intersect(names, reserved)
  if (length(reserved))
    fail("%s(): 'start' may not name a parameter '%s': the chains keep a column of that name", caller, reserved[[1L]])
  if (!all(is.finite(start))) {
    at <- which(!is.finite(start), arr.ind = TRUE)[1L, ]
    fail("%s(): 'start' has %s for parameter '%s'%s; expected finite numbers", caller,
         format(start[at[[1L]], at[[2L]]]), names[[at[[2L]]]], if (chains > 1L) sprintf(" (chain %d)", at[[1L]]) else "")
  }
  storage.mode(start) <- "double"
  start
}

# The proposal's first covariance as a d x d matrix: from rw_sd, one or d
# standard deviations (named as the parameters, or in their order), or
# from scale, NULL, one or d variances, or the matrix.
check_walk <- function(scale, rw_sd, names) {
  if (is.null(rw_sd)) return(check_scale(scale, names))
  d <- length(names)
  if (!is.null(scale))
    fail("pmmh(): give the random walk's steps as 'scale' (variances or a covariance matrix) or as 'rw_sd' (standard deviations), not both")
  if (!is.numeric(rw_sd) || is.object(rw_sd) || !is.null(dim(rw_sd)) || !(length(rw_sd) %in% c(1L, d)) ||
      anyNA(rw_sd) || !all(is.finite(rw_sd) & rw_sd > 0))
    fail("pmmh(): 'rw_sd' must be 1 or %d positive finite standard deviations, not %s", d,
         if (is.numeric(rw_sd) && length(rw_sd) %in% c(1L, d) && is.null(dim(rw_sd))) "one with a value that is not"
         else describe(rw_sd))
  if (!is.null(names(rw_sd)) && length(rw_sd) == d) {
    if (!setequal(names(rw_sd), names) || anyDuplicated(names(rw_sd)))
      fail("pmmh(): 'rw_sd' names %s; with names it must name each parameter once: %s",
           paste(names(rw_sd), collapse = ", "), paste(names, collapse = ", "))
    rw_sd <- rw_sd[names]
  }
  check_scale(unname(rw_sd)^2, names)
}

# The proposal's first covariance as a d x d matrix, from NULL, one or d
# variances, or the matrix.
check_scale <- function(scale, names) {
  d <- length(names)
  if (is.null(scale)) scale <- 0.01
  want <- sprintf("1 or %d positive variances, or a %d x %d symmetric positive-definite matrix", d, d, d)
  if (!is.numeric(scale) || anyNA(scale) || !all(is.finite(scale)))
    fail("pmmh(): 'scale' must be %s, not %s", want, if (is.numeric(scale)) "one with NA or infinite values" else describe(scale))
  if (is.null(dim(scale))) {
    if (!(length(scale) %in% c(1L, d)) || any(scale <= 0))
      fail("pmmh(): 'scale' must be %s, not %s", want, if (length(scale) %in% c(1L, d)) "a variance <= 0" else describe(scale))
    scale <- diag(rep_len(as.double(scale), d), d)
  } else if (!identical(dim(scale), c(d, d)) || !isSymmetric(unname(scale)) ||
             inherits(try(chol(scale), silent = TRUE), "try-error")) {
    fail("pmmh(): 'scale' must be %s, not %s", want,
         if (!identical(dim(scale), c(d, d))) describe(scale) else if (!isSymmetric(unname(scale))) "an asymmetric matrix"
         else "a matrix that is not positive definite")
  }
  storage.mode(scale) <- "double"
  dimnames(scale) <- list(names, names)
  scale
}

# The checkpoint file (NULL for none) and checkpoint_every, checked; given:
# whether the call gave checkpoint_every, which means nothing without a
# file unless it is the default value, which a call may spell out.  The file's folder is written to once, so that a folder that cannot
# be written stops the run before its first iteration rather than at its
# first save.
check_checkpoint <- function(checkpoint, every, given, caller = "pmmh", default = 100L) {
  if (is.null(checkpoint)) {
    if (given && !(is.numeric(every) && length(every) == 1L && !is.na(every) && every == default)) fail("%s(): 'checkpoint_every' is given without 'checkpoint'; give the file to save the run to", caller)
    return(NULL)
  }
  if (!(is.character(checkpoint) && length(checkpoint) == 1L && !is.na(checkpoint) && nzchar(checkpoint)))
    fail("%s(): 'checkpoint' must be NULL or a file name, not %s", caller,
         if (is.atomic(checkpoint) && length(checkpoint) == 1L && is.na(checkpoint)) "NA"
         else if (identical(checkpoint, "")) "an empty name" else describe(checkpoint))
  folder <- dirname(checkpoint)
  if (!dir.exists(folder)) fail("%s(): 'checkpoint' is in a folder that does not exist: '%s'", caller, folder)
  probe <- tempfile(".pmmh-probe-", tmpdir = folder)
  made <- tryCatch(file.create(probe), warning = file_fault)
  unlink(probe)
  if (!isTRUE(made))
    fail("%s(): 'checkpoint' is in a folder that cannot be written: '%s'%s", caller, folder,
         if (is.character(made)) sprintf(" (%s)", made) else "")
  check_count(every, "checkpoint_every", 1, caller)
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
    lp <- tryCatch(log_prior(start[k, ]), error = function(e)
      fail("pmmh(): log_prior failed at '%s': %s%s", at, conditionMessage(e), unnamed_hint(log_prior, colnames(start))))
    if (!is.null(fault <- prior_fault(lp))) fail("pmmh(): %s %s", what, fault)
    if (lp == -Inf) fail("pmmh(): %s is -Inf; 'start' must lie where the prior density is above 0", what)
    as.double(lp)
  }, numeric(1))
}

# What model gives at theta, or an error naming `what` (model(start)).
check_model_at <- function(model, theta, what) {
  m <- tryCatch(model(theta), error = function(e)
    fail("pmmh(): 'model' failed in %s: %s%s", what, conditionMessage(e), unnamed_hint(model, names(theta))))
  if (!is.null(fault <- model_fault(m)))
    fail("pmmh(): 'model' must give the functions particle_filter() takes; %s %s", what, fault)
  as_model(m, "pmmh", what)
}

# NULL when m is a model of state_space_model(), or a list of its parts:
# init, transition (which may be NULL with a proposal) and log_density, each
# a function, optionally with the others; else what is wrong, as "gave ...".
model_fault <- function(m) {
  # The usual model passes with a few primitives; anything else goes to the
  # checks below, which find the fault.
  if (inherits(m, "tavrin_model") ||
      (is.list(m) && !is.object(m) && is.function(m[["init"]]) && is.function(m[["log_density"]]) &&
       (if (is.null(m[["proposal"]])) is.function(m[["transition"]]) else is.function(m[["proposal"]])) &&
       !anyNA(match(names(m), names(model_parts)))))
    return(NULL)
  want <- "list(init =, transition =, log_density =), optionally with proposal =, or a model of state_space_model()"
  if (!is.list(m) || is.object(m)) return(sprintf("gave %s; expected %s", describe(m), want))
  given <- names(m)
  if (length(m) && (is.null(given) || !all(nzchar(given))))
    return(sprintf("gave a list with unnamed elements; expected %s", want))
  unknown <- setdiff(given, names(model_parts))
  if (length(unknown)) return(sprintf("gave a list with '%s', which particle_filter() does not take; expected %s",
                                      unknown[[1L]], want))
  needed <- c("init", if (is.null(m[["proposal"]])) "transition", "log_density")
  for (f in c(needed, if (!is.null(m[["proposal"]])) "proposal"))
    if (!is.function(m[[f]]))
      return(sprintf("gave %s; expected %s to be a function", if (is.null(m[[f]])) sprintf("no %s", f)
                     else sprintf("%s = %s", f, describe(m[[f]])), f))
  NULL
}

# For a function that failed at `start`: the names it asks of its argument
# (theta[["q"]], theta["q"] or theta$q, in its body and in the functions it
# makes) that `given`, the names of start, lacks, as a sentence to end the
# error with; "" when it asks for none of those.  A misspelt name in start
# or in the code is the usual cause of "subscript out of bounds".
unnamed_hint <- function(f, given, what = "start") {
  arg <- names(formals(f))[1L]
  if (is.null(arg) || arg == "...") return("")
  theta <- as.name(arg)
  asked <- character()
  walk <- function(e) {
    if (!is.call(e)) return()
    op <- e[[1L]]
    if (length(e) == 3L && identical(e[[2L]], theta) &&
        (identical(op, quote(`[[`)) || identical(op, quote(`[`)) || identical(op, quote(`$`)))) {
      key <- e[[3L]]
      if (is.character(key) && length(key) == 1L) asked <<- c(asked, key)
      else if (is.name(key) && identical(op, quote(`$`))) asked <<- c(asked, as.character(key))
    }
    for (i in seq_along(e)[-1L]) if (!identical(e[[i]], quote(expr = ))) walk(e[[i]])
  }
  walk(body(f))
  lacking <- setdiff(unique(asked), given)
  if (!length(lacking)) return("")
  sprintf("; it asks for %s, which '%s' does not name (it names %s)", paste0("'", lacking, "'", collapse = ", "), what,
          paste(given, collapse = ", "))
}

# The count of iterations a chain has done after `iterations` more on the
# `done` it has, refused when it does not fit in an integer.
check_total <- function(done, iterations, caller) {
  if (iterations > max_count - done)
    fail("%s(): 'iterations' = %d more on the fit's %d makes %.0f; a chain counts at most %d iterations", caller,
         iterations, done, as.double(done) + iterations, max_count)
  done + iterations
}

# The matrix a chain writes its draws to, a row per iteration and a column
# per name; memory that runs out for it is an error that names the caller
# and 'iterations', and what they needed.
draws_matrix <- function(iterations, names, caller) {
  tryCatch(matrix(NA_real_, iterations, length(names), dimnames = list(NULL, names)), error = function(e) {
    if (!out_of_memory_error(e)) stop(e)
    stop(tavrin_error(sprintf(paste0("%s(): memory ran out for the draws of 'iterations' = %d (%s a chain): ",
                                     "run fewer, and continue the fit with %s(fit, iterations = )"),
                              caller, iterations, bytes_text(8 * as.double(iterations) * length(names)), caller),
                      parent = e, class = "tavrin_memory_error"))
  })
}
