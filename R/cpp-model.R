#' A model written in C++
#'
#' Compiles a C++ file that defines a state-space model as a class (see the
#' header `tavrin_model.h`, in `system.file("include", package = "tavrin")`,
#' and the example `system.file("examples", "nile_model.cpp", package =
#' "tavrin")`) and gives the family of its models over the parameters. The
#' filter of such a model runs its whole time loop in the compiled code.
#'
#' The file includes `<tavrin_model.h>`, defines a class with a constructor
#' from `const tavrin::Parameters &` (the named `theta`), `init`,
#' `transition` and `log_density` over a block of particles, and names it
#' with `TAVRIN_MODEL(Class)`. It is compiled with [Rcpp::sourceCpp()] once:
#' a second call in the session, or a call in a new session with the file
#' unchanged, loads what was compiled before, kept under
#' `tools::R_user_dir("tavrin", "cache")` (or the directory of
#' `options(tavrin.cache)`). A file that does not compile gives an error
#' with the compiler's messages for the lines of the file.
#'
#' `init` and `transition` take the generator they draw from as their last
#' argument, a template, so that one source serves R's generator and
#' threads:
#' ```
#' template <class G> void init(tavrin::Particles x, G &rng) const;
#' template <class G> void transition(tavrin::Particles x, int t, G &rng) const;
#' ```
#' drawing with `rng.normal(mean, sd)`, `rng.norm()`, `rng.unif()`,
#' `rng.unif(a, b)`, `rng.exp()` and `rng.exp(rate)`. Without `threads`
#' [particle_filter()] gives them R's generator, each draw that of R's
#' `rnorm()`, `runif()` or `rexp()`; with `threads = k` a stream of
#' xoshiro256+ for each block of particles, on `k` threads (see Threads in
#' [particle_filter()]). Then each part is called on a block of the
#' particles, in a thread that is not R's: it must draw from `rng` alone,
#' treat the particles one by one, call nothing of R but the functions of
#' Rmath that keep no state (`R::dnorm()`, ...), and may throw any C++
#' exception, which the filter reports as usual. A class whose `init` and
#' `transition` take no generator, and draw with `R::rnorm()` directly,
#' runs on R's generator only.
#'
#' Drawing from R's generator in the order its R twin draws (`rnorm(n, m,
#' s)` being `n` calls of `rng.normal(m, s)` or `R::rnorm(m, s)`, particle
#' by particle), a C++ model gives under one [set.seed()] the same filter as
#' its twin: the same resampling, the same ancestors, the same
#' log-likelihood to rounding. Its
#' model value holds R functions for `init`, `transition` and `log_density`
#' too, which call the compiled parts: a filter given those alone (a list of
#' them) runs the loop in R on the same draws.
#'
#' A class with `log_transition(x_next, x, t, out)` gives the model's
#' `log_transition`, for `paths(method = "backward")`. A class with
#' ```
#' template <class G> void observe(tavrin::ConstParticles x, int t, double *y, G &rng) const;
#' ```
#' gives the model's `observe`, for [simulate()][simulate.tavrin_model()]:
#' `y[k + j * n]`, component `j` of an observation of particle `k` (`static
#' constexpr int obs_dim` components, 1 if the class gives none), drawn from
#' R's generator, so that drawing as its R twin's `observe` draws it
#' simulates the twin's data under one seed. A class with
#' ```
#' template <class G> void proposal(tavrin::Particles x, const tavrin::Observation &y, int t,
#'                                  double *log_weight, G &rng) const;
#' ```
#' gives the model's `proposal` and a guided filter (see Guided filters in
#' [particle_filter()]): from `t = 2` on it moves the particles in place,
#' given `y_t`, instead of `transition`, and writes `log_weight[k]`, log f -
#' log q of particle `k`'s move, which the filter adds to the log-density as
#' for an R proposal; it draws from the generator it is given, R's or with
#' `threads` a block's stream. The example `nile_guided.cpp` is the Nile's
#' locally optimal proposal. [pmmh()] takes the
#' family as it takes an R one, and runs (`runs > 1`) go
#' on any [future::plan()]: a worker loads the compiled model from the cache
#' directory, which must be one it can read (a worker on another machine
#' needs the file and the cache at the same paths). A filter of a C++ model
#' runs its loop in C++ for observations as a vector or a matrix (a row per
#' time); with `record`, observations as a list, or going on with
#' [update()][update.tavrin_filter()], it runs the loop in R with the
#' model's R functions, on the same draws, so that `update()` continues it
#' exactly as one longer filter. A filter with `threads` runs in C++ only:
#' it takes no `record`, and does not go on with `update()`.
#'
#' The family takes the parameters per particle too, as [mif()] gives them:
#' `theta` a named list of vectors of `n` values, one per particle. Each
#' particle is then moved and weighed by the model built from its own
#' parameters, one particle after the other, so that the draws are those of
#' an R twin written for vectors of parameters (`rnorm(length(x), 0, s)`
#' with a vector `s`); a class with a proposal takes none. The filter of
#' such a model runs its loop in R, and
#' `mif()` of a C++ family gives the chains of its twin under one
#' [set.seed()].
#'
#' The same class can be compiled in a package (`LinkingTo: tavrin, Rcpp, dqrng`),
#' whose R function gives its family by [cpp_model_family()].
#'
#' Compiling needs the packages \pkg{Rcpp} and \pkg{dqrng} (whose
#' xoshiro256+ the threads draw from) and a C++17 compiler.
#'
#' @param file the path of the C++ file.
#' @return A `function(theta)` of a named numeric vector (or a named list of
#'   a vector per parameter, a value per particle), giving the model of
#'   those parameters: a [state_space_model()] value that
#'   [particle_filter()] runs in C++. The parameters the class asks for and
#'   `theta` lacks are named in an error when it is called.
#' @examples
#' \dontrun{
#' nile <- cpp_model(system.file("examples", "nile_model.cpp", package = "tavrin"))
#' set.seed(1)
#' particle_filter(Nile, nile(c(log_q = log(1469), log_r = log(15099))), n = 1000)
#' # On 2 threads, the filter of any number of threads
#' set.seed(1)
#' particle_filter(Nile, nile(c(log_q = log(1469), log_r = log(15099))), n = 1e5, threads = 2)
#' }
#' @export
cpp_model <- function(file) {
  if (!(is.character(file) && length(file) == 1L && !is.na(file)))
    fail("cpp_model(): 'file' must be the path of a C++ file, not %s", describe(file))
  if (!file.exists(file)) fail("cpp_model(): there is no file '%s'", file)
  for (pkg in c("Rcpp", "dqrng"))
    if (!requireNamespace(pkg, quietly = TRUE))
      fail("cpp_model(): compiling a C++ model needs the package %s: install.packages(\"%s\")", pkg, pkg)
  path <- normalizePath(file)
  dir <- cache_dir()
  parts <- compiled_model(path, dir)
  cpp_family(parts, basename(file), list(key = parts$key, path = path, dir = dir))
}

#' A model written in C++ and compiled in a package
#'
#' Gives the family of a C++ model class that a package compiles itself
#' (`LinkingTo: tavrin, Rcpp, dqrng`), as [cpp_model()] gives that of a file: a
#' `function(theta)` of model values that [particle_filter()], [paths()],
#' [pmmh()] and runs on a [future::plan()] take, whose filter runs its time
#' loop in the package's compiled code.
#'
#' The package's C++ file includes `<tavrin_model.h>`, defines the class
#' (here `Nile`) and exports, with Rcpp, the functions of its parts:
#' \preformatted{
#' // [[Rcpp::export(rng = false)]]
#' Rcpp::List nile_run(Rcpp::NumericVector theta, Rcpp::NumericMatrix y, int n, int method,
#'                     double threshold, bool history, int threads) {
#'   return tavrin::run_filter<Nile>(theta, y, n, method, threshold, history, threads);
#' }
#' // [[Rcpp::export]]
#' SEXP nile_init(Rcpp::NumericVector theta, int n) { return tavrin::init_r<Nile>(theta, n); }
#' // [[Rcpp::export]]
#' SEXP nile_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x, int t) {
#'   return tavrin::transition_r<Nile>(theta, x, t);
#' }
#' // [[Rcpp::export]]
#' Rcpp::NumericVector nile_log_density(Rcpp::NumericVector theta, Rcpp::NumericVector y_t,
#'                                      Rcpp::NumericVector x, int t) {
#'   return tavrin::log_density_r<Nile>(theta, y_t, x, t);
#' }
#' // [[Rcpp::export]]
#' Rcpp::NumericVector nile_log_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x_next,
#'                                         Rcpp::NumericVector x, int t) {
#'   return tavrin::log_transition_r<Nile>(theta, x_next, x, t);
#' }
#' // [[Rcpp::export(rng = false)]]
#' Rcpp::IntegerVector nile_check(Rcpp::NumericVector theta) { return tavrin::check_r<Nile>(theta); }
#' }
#' and an R function of the package gives their family:
#' \preformatted{
#' nile_model <- function()
#'   tavrin::cpp_model_family(list(run = nile_run, init = nile_init, transition = nile_transition,
#'                                 log_density = nile_log_density, log_transition = nile_log_transition,
#'                                 check = nile_check), "mypackage::nile_model")
#' }
#' The package `tests/client` of tavrin's sources does this. The functions
#' are the package's own, so a worker of the future plan that runs the
#' model loads the package (it must be installed there), not a cache.
#'
#' @param parts a named list of the R functions of the compiled parts: `run`,
#'   `init`, `transition`, `log_density` and `check`; `log_transition` (for
#'   backward paths), `observe` (for simulate(), of
#'   `tavrin::observe_r<Nile>(theta, x, t)`) and `proposal` (a guided filter,
#'   of `tavrin::proposal_r<Nile>(theta, x, y_t, t)`, a `Rcpp::List`) if the
#'   class has them; and for parameters per particle,
#'   as [mif()] gives them, `init_each`, `transition_each` and
#'   `log_density_each` (of `tavrin::init_each_r<Nile>(theta, n)`,
#'   `transition_each_r` and `log_density_each_r`, `theta` a
#'   `NumericMatrix` with a row per particle).
#' @param name the model's name in errors, such as `"mypackage::nile_model"`.
#' @return The family `function(theta)`, as of [cpp_model()].
#' @seealso [cpp_model()] for a model in a file of its own.
#' @export
cpp_model_family <- function(parts, name) {
  if (!(is.character(name) && length(name) == 1L && !is.na(name) && nzchar(name)))
    fail("cpp_model_family(): 'name' must be a string, not %s", describe(name))
  needed <- c("run", "init", "transition", "log_density", "check")
  if (!(is.list(parts) && !is.null(names(parts))))
    fail("cpp_model_family(): 'parts' must be a named list of the functions %s, not %s",
         paste(c(needed, optional_parts), collapse = ", "), describe(parts))
  lacking <- setdiff(needed, names(parts))
  if (length(lacking)) fail("cpp_model_family(): 'parts' has no %s", paste(lacking, collapse = ", "))
  given <- intersect(c(needed, optional_parts), names(parts))
  for (part in given)
    if (!is.function(parts[[part]]))
      fail("cpp_model_family(): 'parts$%s' must be a function, not %s", part, describe(parts[[part]]))
  parts <- parts[given]
  parts$key <- paste0("package:", name)
  cpp_family(parts, name, list(key = parts$key, parts = parts))
}

optional_parts <- c("log_transition", "observe", "proposal", "init_each", "transition_each", "log_density_each")

# The family of a compiled model: parts, its functions (those of
# compiled_model()); name, its name in errors; where, the start of its
# attribute "tavrin_cpp", which says where cpp_parts() finds the parts (the
# cache of a file, or the parts themselves for a package's).
cpp_family <- function(parts, name, where) {
  function(theta) {
    if (is.list(theta) && !is.object(theta) && length(theta) && all(vapply(theta, is.numeric, NA)) &&
        !is.null(names(theta))) {
      if (any(lengths(theta) > 1L)) return(cpp_model_each(name, parts, theta))
      theta <- unlist(theta)
    }
    if (!(is.numeric(theta) && !is.null(names(theta)) && all(nzchar(names(theta)))))
      fail("%s: 'theta' must be a named numeric vector, or a named list of a vector per parameter, not %s",
           name, describe(theta))
    theta <- stats::setNames(as.double(theta), names(theta))
    has <- cpp_check(name, parts, theta)
    part <- function(i, part) length(has) >= i && has[[i]] == 1L && !is.null(parts[[part]])  # a class's optional part
    guided <- part(6L, "proposal")
    model <- state_space_model(init = function(n) parts$init(theta, n),
                               transition = function(x, t) parts$transition(theta, x, t),
                               log_density = function(y_t, x, t) parts$log_density(theta, as.double(y_t), x, t),
                               proposal = if (guided) function(x, y_t, t) parts$proposal(theta, x, as.double(y_t), t),
                               log_transition = if (part(2L, "log_transition"))
                                 function(x_next, x, t) parts$log_transition(theta, as.double(x_next), x, t),
                               observe = if (part(5L, "observe")) function(x, t) parts$observe(theta, x, t))
    draws <- c(init = has[[3L]] == 1L, transition = has[[4L]] == 1L)
    if (guided) draws[["proposal"]] <- has[[7L]] == 1L
    attr(model, "tavrin_cpp") <- c(where, list(name = name, theta = theta, dim = has[[1L]], draws = draws,
                                               guided = guided))
    model
  }
}

# The dimension of the model and whether it has a log_transition, once theta
# (a named vector) has built it; else an error naming what theta lacks.
cpp_check <- function(name, parts, theta)
  tryCatch(parts$check(theta), error = function(e)
    fail("%s: %s (the parameters given: %s)", name, conditionMessage(e),
         if (length(theta)) paste(names(theta), collapse = ", ") else "none"))

# The model of parameters given per particle (theta a named list of vectors
# of one length, as mif() gives them): R functions whose compiled parts move
# and weigh each particle by the model of its own parameters; the filter of
# such a model runs its loop in R.
cpp_model_each <- function(name, parts, theta) {
  if (is.null(parts$transition_each))
    fail("%s: the model takes no parameters per particle: its parts have no init_each, transition_each and log_density_each",
         name)
  n <- unique(lengths(theta))
  if (length(n) != 1L)
    fail("%s: the parameters of 'theta' must be vectors of one length, a value per particle, not of lengths %s",
         name, paste(lengths(theta), collapse = ", "))
  values <- matrix(as.double(unlist(theta, use.names = FALSE)), n, length(theta), dimnames = list(NULL, names(theta)))
  has <- cpp_check(name, parts, values[1L, ])
  if (length(has) >= 6L && has[[6L]] == 1L)
    fail("%s: the model's proposal takes no parameters per particle: give 'theta' as a named vector", name)
  rows <- function(m) if (m != n)
    stop(sprintf("the model has parameters for %d particles, not %d", n, m), call. = FALSE)
  state_space_model(init = function(m) { rows(m); parts$init_each(values, m) },
                    transition = function(x, t) { rows(NROW(x)); parts$transition_each(values, x, t) },
                    log_density = function(y_t, x, t) {
                      rows(NROW(x))
                      parts$log_density_each(values, as.double(y_t), x, t)
                    })
}

# The compiled parts of the model in `file` (a full path): the functions
# that sourceCpp() makes of a small file that includes it, kept for the
# session by the file's contents, and on disk by Rcpp under the cache
# directory, where the file that includes it is named by the contents too,
# so that an unchanged file is not compiled again.
compiled_model <- function(file, dir = cache_dir()) {
  # The contents of the file and of the headers that run its filter.
  key <- paste(unname(tools::md5sum(c(file, system.file("include", c("tavrin_model.h", "tavrin_pool.h"),
                                                        package = "tavrin")))),
               collapse = "_")
  if (!is.null(compiled[[key]])) return(compiled[[key]])
  dir.create(file.path(dir, "models"), recursive = TRUE, showWarnings = FALSE)
  source <- file.path(dir, "models", sprintf("model_%s.cpp", key))
  if (!file.exists(source)) writeLines(sprintf(model_glue, file), source)
  env <- new.env(parent = baseenv())  # sourceCpp() defines the functions there
  output <- character()
  ok <- tryCatch({
    output <- utils::capture.output(Rcpp::sourceCpp(source, env = env, cacheDir = file.path(dir, "rcpp"),
                                                    showOutput = FALSE))
    TRUE
  }, error = function(e) {
    output <<- c(output, conditionMessage(e))
    FALSE
  })
  if (!ok) compile_error(file, source, output)
  parts <- list(run = env$tavrin_cpp_run, init = env$tavrin_cpp_init, transition = env$tavrin_cpp_transition,
                log_density = env$tavrin_cpp_log_density, log_transition = env$tavrin_cpp_log_transition,
                observe = env$tavrin_cpp_observe, proposal = env$tavrin_cpp_proposal,
                init_each = env$tavrin_cpp_init_each, transition_each = env$tavrin_cpp_transition_each,
                log_density_each = env$tavrin_cpp_log_density_each, check = env$tavrin_cpp_check, key = key)
  assign(key, parts, envir = compiled)
  parts
}
compiled <- new.env(parent = emptyenv())

cache_dir <- function() getOption("tavrin.cache", tools::R_user_dir("tavrin", "cache"))

# The compiled parts of a C++ model (cpp: its attribute "tavrin_cpp"): a
# package's, as the model holds them; a file's, in another process (a
# worker of the future plan) loaded from the cache on disk that the session
# compiled it into.
cpp_parts <- function(cpp) {
  if (!is.null(cpp$parts)) return(cpp$parts)  # a model compiled in a package
  parts <- compiled[[cpp$key]]
  if (is.null(parts)) parts <- compiled_model(cpp$path, cpp$dir)
  if (!identical(parts$key, cpp$key))
    fail("particle_filter(): %s has changed since cpp_model() compiled it; call cpp_model() again", cpp$path)
  parts
}

# The file that sourceCpp() compiles: the user's file (%s, its full path)
# and the R functions of its model class, in C++17, which the header needs
# (R before 4.3 compiles C++14 unless told).
model_glue <- paste(
  "// [[Rcpp::depends(tavrin, dqrng)]]",
  "// [[Rcpp::plugins(cpp17)]]",
  "#include <tavrin_model.h>",
  "#include \"%s\"",
  "// [[Rcpp::export(rng = false)]]",
  "Rcpp::List tavrin_cpp_run(Rcpp::NumericVector theta, Rcpp::NumericMatrix y, int n, int method, double threshold, bool history, int threads) {",
  "  return tavrin::run_filter<tavrin_model_class>(theta, y, n, method, threshold, history, threads);",
  "}",
  "// [[Rcpp::export]]",
  "SEXP tavrin_cpp_init(Rcpp::NumericVector theta, int n) { return tavrin::init_r<tavrin_model_class>(theta, n); }",
  "// [[Rcpp::export]]",
  "SEXP tavrin_cpp_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x, int t) {",
  "  return tavrin::transition_r<tavrin_model_class>(theta, x, t);",
  "}",
  "// [[Rcpp::export]]",
  "Rcpp::NumericVector tavrin_cpp_log_density(Rcpp::NumericVector theta, Rcpp::NumericVector y_t, Rcpp::NumericVector x, int t) {",
  "  return tavrin::log_density_r<tavrin_model_class>(theta, y_t, x, t);",
  "}",
  "// [[Rcpp::export]]",
  "SEXP tavrin_cpp_init_each(Rcpp::NumericMatrix theta, int n) { return tavrin::init_each_r<tavrin_model_class>(theta, n); }",
  "// [[Rcpp::export]]",
  "SEXP tavrin_cpp_transition_each(Rcpp::NumericMatrix theta, Rcpp::NumericVector x, int t) {",
  "  return tavrin::transition_each_r<tavrin_model_class>(theta, x, t);",
  "}",
  "// [[Rcpp::export]]",
  "Rcpp::NumericVector tavrin_cpp_log_density_each(Rcpp::NumericMatrix theta, Rcpp::NumericVector y_t, Rcpp::NumericVector x, int t) {",
  "  return tavrin::log_density_each_r<tavrin_model_class>(theta, y_t, x, t);",
  "}",
  "// [[Rcpp::export(rng = false)]]",
  "Rcpp::IntegerVector tavrin_cpp_check(Rcpp::NumericVector theta) { return tavrin::check_r<tavrin_model_class>(theta); }",
  "// [[Rcpp::export]]",
  "Rcpp::NumericVector tavrin_cpp_log_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x_next, Rcpp::NumericVector x, int t) {",
  "  return tavrin::log_transition_r<tavrin_model_class>(theta, x_next, x, t);",
  "}",
  "// [[Rcpp::export]]",
  "SEXP tavrin_cpp_observe(Rcpp::NumericVector theta, Rcpp::NumericVector x, int t) {",
  "  return tavrin::observe_r<tavrin_model_class>(theta, x, t);",
  "}",
  "// [[Rcpp::export]]",
  "Rcpp::List tavrin_cpp_proposal(Rcpp::NumericVector theta, Rcpp::NumericVector x, Rcpp::NumericVector y_t, int t) {",
  "  return tavrin::proposal_r<tavrin_model_class>(theta, x, y_t, t);",
  "}",
  sep = "\n")

# The error of a file that did not compile: the compiler's errors, those on
# the lines of the file itself as "line 12: ...", the others (in the header,
# where a class lacks a part) by their message alone.  sourceCpp() leaves the
# compiler's messages on the console, so they are taken again by compiling
# the source alone, for its syntax, with the same compiler and headers.
compile_error <- function(file, source, output) {
  said <- compiler_messages(source)
  own <- paste0("^", gsub("([.\\\\+*?^$()|{}\\[\\]])", "\\\\\\1", file), ":([0-9]+):([0-9]+:)? *")
  errors <- grep("error:", said, value = TRUE)
  said <- if (length(errors)) unique(ifelse(grepl(own, errors), sub(own, "line \\1: ", errors),
                                            sub("^.*?error: *", "", errors, perl = TRUE)))
          else utils::tail(output[nzchar(output)], 20L)
  stop(tavrin_error(sprintf("cpp_model(): %s did not compile:\n%s", basename(file), paste(said, collapse = "\n")),
                    class = "tavrin_compile_error"))
}

compiler_messages <- function(source) {
  config <- function(what) system2(file.path(R.home("bin"), "R"), c("CMD", "config", what), stdout = TRUE)
  cxx <- config("CXX17")
  if (!nzchar(cxx[[1L]])) cxx <- config("CXX")
  include <- c(R.home("include"), system.file("include", package = "Rcpp"), system.file("include", package = "dqrng"),
               system.file("include", package = "tavrin"))
  cmd <- paste(cxx[[1L]], config("CXX17FLAGS")[[1L]], paste0("-I", shQuote(include), collapse = " "),
               "-fsyntax-only", shQuote(source), "2>&1")
  suppressWarnings(system(cmd, intern = TRUE))
}

# The filter of a C++ model (cpp: its attribute "tavrin_cpp") over the data,
# with the settings of filter_settings(): the loop runs in the compiled code,
# and what it gives is made here into the "tavrin_filter" of run_filter().
run_cpp_filter <- function(data, model, cpp, settings, run = NULL) {
  y <- data$y
  y <- if (is.matrix(y)) y else matrix(as.double(y), ncol = 1L)
  storage.mode(y) <- "double"
  n <- settings$n
  code <- match(settings$method, resample_methods)
  threads <- if (is.null(settings$threads)) 0L else settings$threads
  out <- cpp_parts(cpp)$run(cpp$theta, y, n, code, settings$threshold, settings$history, threads)
  if (!is.null(out$failed)) cpp_failure(out$failed, n, cpp$dim, run)
  nT <- data$nT
  d <- cpp$dim
  vec <- function(m) {  # shaped as run_filter() shapes them
    if (d == 1L) return(m[, 1L])
    rows <- state_rows(nT, out$particles)
    rows[] <- m
    rows
  }
  if (out$collapsed) warn_collapse(out$last, run)
  pf <- list(loglik = sum(out$steps, na.rm = TRUE), loglik_steps = out$steps, ess = out$ess,
             resampled = out$resampled, mean = vec(out$mean), sd = vec(out$sd), n = n, method = settings$method,
             threshold = settings$threshold, guided = isTRUE(cpp$guided), particles = out$particles,
             log_weights = out$log_weights, y = data$y_given, time = data$time)
  if (settings$history)
    pf$history <- filter_history(out$past_x, out$past_lw, out$past_lz, out$past_parents, out$last, n, 0L,
                                 out$parents)
  if (!is.null(run)) pf$stream <- globalenv()$.Random.seed
  if (!is.null(settings$threads)) pf$threaded <- TRUE  # drawn on the parallel streams, whatever the count
  structure(pf, class = "tavrin_filter")
}

# The error of a part of a C++ model that failed at time t: what it gave,
# through the filter's own checks, or its exception, with the context.
cpp_failure <- function(failed, n, d, run) {
  ctx <- user_context("particle_filter", run)
  ctx$t <- failed$t
  with_context(ctx, {
    if (failed$fn == "resample") out_of_memory("particle_filter", n, failed$t)
    if (!is.null(failed$value)) {
      if (failed$fn == "log_density") check_log_density(failed$value, n, "log_density returned", failed$t)
      else if (failed$fn == "proposal") check_proposal(failed$value, n, if (d > 1L) d, failed$t)
      else check_particles(failed$value, n, if (d > 1L) d else if (failed$t > 1L) NULL else NA,
                           paste(failed$fn, "returned"), failed$t)
    }
    ctx$fn <- failed$fn
    stop(failed$message, call. = FALSE)
  })
}
