# An iteration of IF2 (mif_iteration()) of a C++ family, run whole in its
# compiled code: the random walk, the model of each particle's parameters,
# the moves, the weighing and the resampling, drawing what the R loop draws
# on R's generator (the walk from dqrng's generator seeded by walk_seed()),
# or with settings$threads on the parallel streams. A package's family
# without the part `mif`, or observations as a list, go through the R loop
# with the family's parts per particle.
cpp_mif_iteration <- function(z, m, data, model, settings, ctx) {
  cpp <- attr(model, "tavrin_cpp")
  parts <- cpp_parts(cpp)
  if (is.null(parts$mif) || (!data$rows && is.list(data$y)))
    return(mif_iteration(z, m, data, unclass(model), settings, ctx))
  y <- if (data$rows) data$y else matrix(as.double(data$y), ncol = 1L)
  storage.mode(y) <- "double"
  bounds <- settings$bounds
  sd <- as.double(settings$rw_sd * settings$cooling^((m - 1) / 50))
  threads <- if (is.null(settings$threads)) 0L else as.integer(settings$threads)
  args <- list(z, y, settings$code, sd, as.double(bounds$lower), as.double(bounds$upper), as.integer(settings$first),
               as.integer(settings$later), walk_seed(), threads)
  # A package's part mif of an older header takes no covariates: none are passed where there are none.
  out <- do.call(parts$mif, if (is.null(data$covar)) args else c(args, list(covariate_matrix(data$covar))))
  if (!is.null(out$failed)) cpp_mif_failure(out$failed, z, bounds, parts, cpp$name, settings$n, ctx)
  z <- out$z
  list(z = z, estimate = vapply(if (is_bounded(bounds)) to_bounded(z, bounds) else z, mean, numeric(1)),
       loglik = out$loglik)
}

# The error of a part that failed at time t of an iteration: what it gave,
# through the R loop's checks, or its exception, with the chain's context
# (which names the function, the time and the iteration; the runs add the
# chain).
cpp_mif_failure <- function(failed, z, bounds, parts, name, n, ctx) {
  ctx$t <- failed$t
  if (failed$fn == "resample") out_of_memory("mif", n, failed$t)
  if (failed$fn == "memory")
    stop(tavrin_error(sprintf("mif(): memory ran out at t = %d: %s", failed$t, failed$message),
                      class = "tavrin_memory_error"))
  if (!is.null(failed$value)) {
    point <- vapply(z, `[[`, numeric(1), 1L)
    d <- cpp_check(name, parts, if (is_bounded(bounds)) to_bounded(point, bounds) else point)$dim
    if (failed$fn == "log_density") check_log_density(failed$value, n, "log_density returned", failed$t)
    else check_particles(failed$value, n, if (d > 1L) d else if (failed$t > 1L) NULL else NA,
                         paste(failed$fn, "returned"), failed$t)
  }
  ctx$fn <- failed$fn
  stop(failed$message, call. = FALSE)
}

# mif()'s threads, checked: NULL, or a count for a C++ family whose init and
# transition draw from the generator they are given and whose parts run an
# iteration in C++.
mif_threads <- function(threads, model, theta) {
  if (is.null(threads)) return(NULL)
  if (!inherits(model, "tavrin_cpp_family"))
    fail("mif(): 'threads' runs a family of cpp_model() on parallel streams; this family is written in R: leave 'threads' unset")
  threads <- filter_threads(threads, model(theta), "mif")
  if (is.null(cpp_parts(attr(model, "tavrin_cpp"))$mif))
    fail("mif(): 'threads' needs the part 'mif' of %s's compiled parts (tavrin::mif_r), which its cpp_model_family() lacks",
         attr(model, "tavrin_cpp")$name)
  threads
}
