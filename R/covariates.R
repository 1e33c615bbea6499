# Covariates: values known at given times, such as temperatures or a
# treatment's dose, that the model's parts read through an argument named
# `covar`.  At each observation time a part is given the covariates' values
# there as a named numeric vector: with "constant", the last row at or
# before that time; with "linear", the line between the rows about it.

covariate_interps <- c("constant", "linear")

# The covariates' values at each of the filter's times: a list of nT named
# numeric vectors, checked once here so that the loop only indexes it.
covariate_rows <- function(covariates, time, interp, caller) {
  where <- in_caller(caller)
  if (!is.character(interp) || length(interp) != 1L || !(interp %in% covariate_interps))
    fail("%s'covariates_interp' must be \"constant\" or \"linear\", not %s", where, describe(interp))
  if (!is.data.frame(covariates) || !("time" %in% names(covariates)) || ncol(covariates) < 2L)
    fail("%s'covariates' must be a data frame of a column 'time' and a column for each covariate, not %s", where,
         describe(covariates))
  values <- covariates[names(covariates) != "time"]
  if (!all(vapply(values, is.numeric, logical(1))) || anyNA(values))
    fail("%s'covariates' must hold numbers, none NA, in its columns beside 'time'", where)
  at <- covariates$time
  if (!is.numeric(at) || anyNA(at) || any(diff(at) <= 0))
    fail("%s'covariates' must have times that increase, in its column 'time'", where)
  if (time[[1L]] < at[[1L]])
    fail("%s'covariates' start at time %s, after the first observation's, %s: give them from %s or before", where,
         format(at[[1L]]), format(time[[1L]]), format(time[[1L]]))
  if (interp == "linear" && time[[length(time)]] > at[[length(at)]])
    fail("%s'covariates' end at time %s, before the last observation's, %s, which \"linear\" cannot reach", where,
         format(at[[length(at)]]), format(time[[length(time)]]))
  M <- vapply(values, function(v) if (interp == "linear") stats::approx(at, v, xout = time)$y
                                  else v[findInterval(time, at)], numeric(length(time)))
  M <- matrix(M, length(time), ncol(values))  # vapply gives a vector for one time
  lapply(seq_along(time), function(i) stats::setNames(M[i, ], names(values)))
}

# Whether a function has an argument named covar.
takes_covar <- function(f) is.function(f) && !is.primitive(f) && "covar" %in% names(formals(f))

# The model (and record) with each part that takes covar called with the
# row of the time it is called at: the first for init, t for the others,
# the time moved to for log_transition.
with_covariates <- function(model, covar) {
  parts <- unclass(model)
  wrap <- list(
    init = function(f) function(n) f(n, covar = covar[[1L]]),
    transition = function(f) function(x, t) f(x, t, covar = covar[[t]]),
    log_density = function(f) function(y_t, x, t) f(y_t, x, t, covar = covar[[t]]),
    proposal = function(f) function(x, y_t, t) f(x, y_t, t, covar = covar[[t]]),
    log_transition = function(f) function(x_next, x, t) f(x_next, x, t, covar = covar[[t]]),
    observe = function(f) function(x, t) f(x, t, covar = covar[[t]]),
    log_init = function(f) function(x) f(x, covar = covar[[1L]]))
  for (part in names(wrap)) {
    f <- parts[[part]]
    if (takes_covar(f)) model[[part]] <- forceAndCall(1L, wrap[[part]], f)  # f now, not the loop's last
  }
  model
}

wrap_record <- function(record, covar)
  if (takes_covar(record)) function(x, w, t) record(x, w, t, covar = covar[[t]]) else record

# The parts that read the covariates, refused where none does: covariates
# that nothing reads are a mistake the filter would not show.  observe()
# counts only where it is called (simulate()), log_init nowhere (only an
# update of pgibbs() calls it).  A model of cpp_model()
# reads them in its compiled loop alone (its R functions take none): a class
# that reads them passes where that loop runs and no record() would have to
# be called in R; `compiled`, TRUE, or the words that say why the caller does
# not run that loop.
check_covariate_parts <- function(model, record, caller, observe = FALSE, compiled = TRUE) {
  where <- in_caller(caller)
  none <- "%sno part of the model takes an argument 'covar', through which the covariates reach it"
  if (inherits(model, "tavrin_cpp_model")) {
    if (!isTRUE(attr(model, "tavrin_cpp")$covariates))
      fail(paste0(none, "; a class of cpp_model() reads them through a constructor from (const tavrin::Parameters &, ",
                  "const tavrin::Covariates &)"), where)
    if (!is.null(record)) compiled <- "takes no 'record'"
    if (!isTRUE(compiled)) fail("%s'covariates' reach a model of cpp_model() in its compiled loop only, which %s", where,
                                compiled)
    return(invisible("the class"))
  }
  parts <- setdiff(names(model_parts), c("log_init", if (!observe) "observe"))
  readers <- c(Filter(takes_covar, unclass(model)[parts]), if (takes_covar(record)) list(record = record))
  if (!length(readers)) fail(none, where)
  invisible(names(readers))
}

# The covariates of a run of chains, checked once against the data's times
# and the model at the start, as the fit's settings keep them: NULL, or
# list(values, interp).
chain_covariates <- function(covariates, interp, model, data, caller, compiled = TRUE) {
  if (is.null(covariates)) return(NULL)
  check_covariate_parts(model, NULL, caller, compiled = compiled)
  covariate_rows(covariates, data$time, interp, caller)
  list(values = covariates, interp = interp)
}

# The data of a chain's filters (filter_data()) with the rows of the
# covariates of chain_covariates() at their times.
chain_data <- function(y, covariates, caller, times = NULL) {
  data <- filter_data(y, NULL, times)
  if (!is.null(covariates)) data$covar <- covariate_rows(covariates$values, data$time, covariates$interp, caller)
  data
}

# A family of models whose parts are given the covariates' rows, and dt as
# with_dt() gives it; what is not a list passes as it is, for the caller's
# checks to name.
with_covariate_family <- function(family, covar, time) {
  if (is.null(covar)) return(family)
  force(family)  # the caller may rebind its name to what this gives
  function(theta) {
    m <- family(theta)
    if (is.list(m)) with_covariates(with_dt(m, time), covar) else m  # dt first: the covariates' wrap hides it
  }
}

# The covariates' rows as one matrix of a row per time and a named column
# per covariate, as the compiled loop reads them.
covariate_matrix <- function(covar) matrix(unlist(covar, use.names = FALSE), length(covar), byrow = TRUE,
                                          dimnames = list(NULL, names(covar[[1L]])))

# A filter's model as its filter called it.
covariate_model <- function(f) if (is.null(f$covariates)) f$model else with_covariates(f$model, f$covariates)
