# The checks that chains of every kind share: their starts, the sds of their
# random walks, and what their model gives.  Each error names the calling
# function and the argument, and the chain where there are several.

# start as a matrix with a row per chain and a named column per parameter;
# reserved: the names the chains keep columns of.
check_start <- function(start, chains, reserved = c("loglik", "log_prior")) {
  if (!is.numeric(start) || !length(start) || (!is.null(dim(start)) && length(dim(start)) != 2L))
    fail("%s(): 'start' must be a named numeric vector, or a matrix with a row per chain, not %s", who(),
         describe(start))
  if (!is.matrix(start)) start <- matrix(start, chains, length(start), byrow = TRUE, dimnames = list(NULL, names(start)))
  else if (nrow(start) != chains)
    fail("%s(): 'start' has %d rows; expected one per chain (chains = %d)", who(), nrow(start), chains)
  names <- colnames(start)
  if (is.null(names) || anyNA(names) || !all(nzchar(names)) || anyDuplicated(names))
    fail("%s(): 'start' must name each parameter once (names(start), or colnames() of a matrix)", who())
  reserved <- intersect(names, reserved)
  if (length(reserved))
    fail("%s(): 'start' may not name a parameter '%s': the chains keep a column of that name", who(), reserved[[1L]])
  if (!all(is.finite(start))) {
    at <- which(!is.finite(start), arr.ind = TRUE)[1L, ]
    fail("%s(): 'start' has %s for parameter '%s'%s; expected finite numbers", who(),
         format(start[at[[1L]], at[[2L]]]), names[[at[[2L]]]], if (chains > 1L) sprintf(" (chain %d)", at[[1L]]) else "")
  }
  storage.mode(start) <- "double"
  start
}

# rw_sd as a vector of one sd per parameter, in the order of `names`, 0 for
# those it does not name.
check_rw_sd <- function(rw_sd, names) {
  if (!is.numeric(rw_sd) || is.object(rw_sd) || !length(rw_sd) || is.null(names(rw_sd)) || !all(nzchar(names(rw_sd))) ||
      anyDuplicated(names(rw_sd)))
    fail("%s(): 'rw_sd' must be a named numeric vector of sds, one per parameter that moves, not %s", who(),
         if (is.numeric(rw_sd) && length(rw_sd) && is.null(names(rw_sd))) "one without names" else describe(rw_sd))
  unknown <- setdiff(names(rw_sd), names)
  if (length(unknown)) not_parameters("rw_sd", unknown, names)
  bad <- which(!is.finite(rw_sd) | rw_sd < 0)
  if (length(bad))
    fail("%s(): 'rw_sd' has %s for '%s'; expected a finite sd from 0", who(), format(rw_sd[[bad[[1L]]]]),
         names(rw_sd)[[bad[[1L]]]])
  out <- stats::setNames(numeric(length(names)), names)
  out[names(rw_sd)] <- as.double(rw_sd)
  out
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

# What model(theta) gave, as a model, or an error saying what is wrong.
checked_model <- function(m) {
  if (!is.null(fault <- model_fault(m))) stop(paste("it", fault), call. = FALSE)
  if (inherits(m, "tavrin_model")) m else new_model(m)
}
