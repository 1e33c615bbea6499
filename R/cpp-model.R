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
#' with `TAVRIN_MODEL(Class)`. It is compiled once, with Rcpp's headers: a
#' second call in the session, or a call in a new session or another process
#' with the file, the headers it includes and the compiler unchanged, loads
#' what was compiled before, kept under `tools::R_user_dir("tavrin", "cache")`
#' (or the directory of `options(tavrin.cache)`), which processes can share
#' and which, once it holds the build, can be read-only. A file that does
#' not compile gives an error with the compiler's messages for the lines of
#' the file, naming the file in the cache that keeps the compiler's full log.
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
#' parameters, one particle after the other (a block of one); a class with
#' a proposal takes none. A class that draws particle by particle, all of
#' a particle's numbers before the next particle's (as the threads need
#' too), so draws what it draws with one point, and what an R twin written
#' for vectors of parameters draws in that order: `rnorm(length(x), 0, s)`
#' with a vector `s` for a state of one component, `matrix(rnorm(2 * n, 0,
#' rbind(s1, s2)), n, 2, byrow = TRUE)` for two (the example
#' `trend_model.cpp` and the twin in its top comment). The filter of such a
#' model runs its loop in R. [mif()] of a C++ family runs each iteration
#' whole in the compiled code (the walk, the model of each particle, built
#' by the class's constructor from its parameters, the moves and the
#' resampling), giving the chains of its twin under one [set.seed()], and
#' with `threads` runs it on the parallel streams. The class needs nothing
#' more: its constructor is called once a particle at each time, from a
#' `tavrin::Parameters` that finds the parameters by their column, so it
#' should ask for its parameters and do little else (keep the arithmetic
#' of the parts in the parts), and it must touch nothing of R (with
#' threads it runs in worker threads).
#'
#' A class that reads covariates ([particle_filter()]'s `covariates`, and
#' [pmmh()]'s and [mif()]'s) has a constructor from the parameters and a
#' `tavrin::Covariates`, the names and a row of values per time:
#' ```
#' Model(const tavrin::Parameters &p, const tavrin::Covariates &c) : temp(c.index("temp")), cov(c) {}
#' ```
#' keeping the view (`tavrin::Covariates cov;`) and the column of each
#' covariate, found once; a part reads `cov.at(t)[temp]`, the value its R
#' twin's parts read as `covar[["temp"]]` at `t`. The covariates reach the
#' class in the compiled loops only (the filter, [mif()]'s iteration and
#' [pgibbs()]'s conditional filter with multinomial resampling): not with
#' `record` or [simulate()][simulate.tavrin_model()], which refuse them, nor through the
#' model's R functions (observations as a list, `paths(method =
#' "backward")`), where a read of them fails with an error. A class
#' without that constructor takes no covariates, as an R model none of whose
#' parts has an argument `covar`.
#'
#' The same class can be compiled in a package (`LinkingTo: tavrin, Rcpp, dqrng, BH`),
#' whose R function gives its family by [cpp_model_family()].
#'
#' Compiling needs the packages \pkg{Rcpp} and \pkg{dqrng} (whose
#' xoshiro256+ the threads draw from) and a C++17 compiler.
#'
#' @param file the path of the C++ file.
#' @return A `function(theta)` of class `"tavrin_cpp_family"`, of a named numeric vector (or a named list of
#'   a vector per parameter, a value per particle), giving the model of
#'   those parameters: a [state_space_model()] value of class
#'   `c("tavrin_cpp_model", "tavrin_model")` that [particle_filter()] runs
#'   in C++. The parameters the class asks for and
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
  cpp_family(basename(file), list(key = parts$key, path = path, dir = dir))
}

#' A model written in C++ and compiled in a package
#'
#' Gives the family of a C++ model class that a package compiles itself
#' (`LinkingTo: tavrin, Rcpp, dqrng, BH`), as [cpp_model()] gives that of a file: a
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
#'   `NumericMatrix` with a row per particle); and for [mif()] to run its
#'   iterations in the package's code, `mif`, of
#'   `tavrin::mif_r<Nile>(z, y, method, sd, lower, upper, first, later, seed, threads)`
#'   (`z` a `Rcpp::List`, `y` a `NumericMatrix`, `sd`, `lower` and `upper`
#'   `NumericVector`s, `first`, `later` and `seed` `IntegerVector`s, the
#'   others `int`; exported with `rng = false`). Without it mif() runs the
#'   loop in R with the parts per particle. For [pgibbs()] to run its
#'   conditional filter in the package's code, `conditional`, of
#'   `tavrin::conditional_r<Nile>(theta, y, n, reference, ancestors, threads)`
#'   (`reference` a `NumericVector`, `ancestors` a `bool`; exported with
#'   `rng = false`); without it pgibbs() runs the filter in R through the
#'   model's functions, and takes no `threads`. `check` gives what the class has
#'   by name, as `tavrin::check_r<Nile>(theta)` does; the unnamed numbers of
#'   a package built against tavrin 0.1's header are read in their old
#'   order. The package links to BH too (`LinkingTo: tavrin, Rcpp, dqrng,
#'   BH`), whose normal distribution the walk of mif() draws from. For a
#'   class that reads covariates, `run` and `mif` take them as an argument
#'   more, last, a `SEXP` (`tavrin::run_filter<Nile>(theta, y, n, method,
#'   threshold, history, threads, covariates)`, and so `mif_r`): the
#'   covariates' matrix of a row per time and a named column each, or
#'   `NULL`.
#' @param name the model's name in errors, such as `"mypackage::nile_model"`.
#' @return The family `function(theta)`, as of [cpp_model()].
#' @seealso [cpp_model()] for a model in a file of its own.
#' @export
cpp_model_family <- function(parts, name) {
  if (identical(name, ""))
    fail("cpp_model_family(): 'name' is empty; give the model's name in errors, such as \"mypackage::nile_model\"")
  if (!(is.character(name) && length(name) == 1L && !is.na(name)))
    fail("cpp_model_family(): 'name' must be a string, the model's name in errors such as \"mypackage::nile_model\", not %s",
         describe(name))
  needed <- c("run", "init", "transition", "log_density", "check")
  wanted <- sprintf("the functions %s (and, if the class has them, %s)", paste(needed, collapse = ", "),
                    paste(optional_parts, collapse = ", "))
  if (is.list(parts) && !length(parts))
    fail("cpp_model_family(): 'parts' is an empty list; give a list of %s, each named by its part", wanted)
  if (!(is.list(parts) && !is.null(names(parts))))
    fail("cpp_model_family(): 'parts' must be a named list of %s, not %s", wanted, describe(parts))
  lacking <- setdiff(needed, names(parts))
  if (length(lacking)) fail("cpp_model_family(): 'parts' has no %s", paste(lacking, collapse = ", "))
  given <- intersect(c(needed, optional_parts), names(parts))
  for (part in given)
    if (!is.function(parts[[part]]))
      fail("cpp_model_family(): 'parts$%s' must be a function, not %s", part, describe(parts[[part]]))
  parts <- parts[given]
  parts$key <- paste0("package:", name)
  cpp_family(name, list(key = parts$key, parts = parts))
}

optional_parts <- c("log_transition", "observe", "proposal", "init_each", "transition_each", "log_density_each", "mif",
                    "conditional")

# The family of a compiled model, of class "tavrin_cpp_family": name, its
# name in errors; where, the start of the attribute "tavrin_cpp" of the
# family and of its models (of class "tavrin_cpp_model"), which says where
# cpp_parts() finds the parts (the cache of a file, or the parts themselves
# for a package's). They hold `where` and not a file's parts, whose native
# symbols do not survive serialisation: each call finds them again, so that
# they travel to a worker of the future plan, which loads the build by its
# key.
cpp_family <- function(name, where) {
  family <- function(theta) {
    parts <- cpp_parts(where)
    if (is.list(theta) && !is.object(theta) && length(theta) && all(vapply(theta, is.numeric, NA)) &&
        !is.null(names(theta))) {
      if (any(lengths(theta) > 1L)) return(cpp_model_each(name, where, theta))
      theta <- unlist(theta)
    }
    if (!(is.numeric(theta) && !is.null(names(theta)) && all(nzchar(names(theta)))))
      fail("%s: 'theta' must be a named numeric vector, or a named list of a vector per parameter, not %s",
           name, describe(theta))
    theta <- stats::setNames(as.double(theta), names(theta))
    has <- cpp_check(name, parts, theta)
    part <- function(what, part) has[[what]] && !is.null(parts[[part]])  # a class's optional part
    guided <- part("proposal", "proposal")
    has_log_transition <- part("log_transition", "log_transition")
    has_observe <- part("observe", "observe")
    rm(parts)  # the model's functions find them again
    model <- state_space_model(init = function(n) cpp_parts(where)$init(theta, n),
                               transition = function(x, t) cpp_parts(where)$transition(theta, x, t),
                               log_density = function(y_t, x, t)
                                 cpp_parts(where)$log_density(theta, as.double(y_t), x, t),
                               proposal = if (guided) function(x, y_t, t)
                                 cpp_parts(where)$proposal(theta, x, as.double(y_t), t),
                               log_transition = if (has_log_transition) function(x_next, x, t)
                                 cpp_parts(where)$log_transition(theta, as.double(x_next), x, t),
                               observe = if (has_observe) function(x, t) cpp_parts(where)$observe(theta, x, t))
    draws <- c(init = has$init_draws, transition = has$transition_draws)
    if (guided) draws[["proposal"]] <- has$proposal_draws
    attr(model, "tavrin_cpp") <- c(where, list(name = name, theta = theta, dim = has$dim, draws = draws,
                                               guided = guided, covariates = has$covariates))
    class(model) <- c("tavrin_cpp_model", class(model))
    model
  }
  structure(family, class = "tavrin_cpp_family", tavrin_cpp = c(where, list(name = name)))
}

#' @export
print.tavrin_cpp_family <- function(x, ...) {
  cat(sprintf("<the family of models %s, compiled in C++>\n", attr(x, "tavrin_cpp")$name))
  invisible(x)
}

# What the class of a compiled model has, by name (check_r()'s names): a
# list of its dim and of flags. A package built against an older header
# gives the numbers unnamed, in the order dim, log_transition, init_draws,
# transition_draws, observe, proposal, proposal_draws, of which the first
# two at least.
cpp_capabilities <- function(has) {
  if (is.null(names(has))) names(has) <- capability_order[seq_along(has)]
  on <- has[capability_flags] == 1L
  on[is.na(on)] <- FALSE
  names(on) <- capability_flags
  c(list(dim = as.integer(has[["dim"]])), as.list(on))
}
capability_flags <- c("log_transition", "observe", "proposal", "init_draws", "transition_draws", "proposal_draws",
                      "covariates")
capability_order <- c("dim", "log_transition", "init_draws", "transition_draws", "observe", "proposal", "proposal_draws")

# What the class has (cpp_capabilities()), once theta (a named vector) has
# built it; else an error naming what theta lacks.
cpp_check <- function(name, parts, theta)
  cpp_capabilities(tryCatch(parts$check(theta), error = function(e)
    fail("%s: %s (the parameters given: %s)", name, conditionMessage(e),
         if (length(theta)) paste(names(theta), collapse = ", ") else "none")))

# The model of parameters given per particle (theta a named list of vectors
# of one length, as mif() gives them): R functions whose compiled parts move
# and weigh each particle by the model of its own parameters; the filter of
# such a model runs its loop in R.
cpp_model_each <- function(name, where, theta) {
  parts <- cpp_parts(where)
  if (is.null(parts$transition_each) && is.null(parts$mif))
    fail("%s: the model takes no parameters per particle: its parts have no mif, nor init_each, transition_each and log_density_each",
         name)
  n <- unique(lengths(theta))
  if (length(n) != 1L)
    fail("%s: the parameters of 'theta' must be vectors of one length, a value per particle, not of lengths %s",
         name, paste(lengths(theta), collapse = ", "))
  values <- matrix(as.double(unlist(theta, use.names = FALSE)), n, length(theta), dimnames = list(NULL, names(theta)))
  has <- cpp_check(name, parts, values[1L, ])
  if (has$proposal)
    fail("%s: the model's proposal takes no parameters per particle: give 'theta' as a named vector", name)
  rm(parts)
  # A package's parts may run mif()'s iterations (part mif) and have none
  # of these: its model then fails only if something else calls them.
  each <- function(m, part) {
    if (m != n) stop(sprintf("the model has parameters for %d particles, not %d", n, m), call. = FALSE)
    f <- cpp_parts(where)[[part]]
    if (is.null(f))
      stop(sprintf("the parts of %s have no %s: its parameters per particle go to mif()'s part mif only", name, part),
           call. = FALSE)
    f
  }
  state_space_model(init = function(m) each(m, "init_each")(values, m),
                    transition = function(x, t) each(NROW(x), "transition_each")(values, x, t),
                    log_density = function(y_t, x, t) each(NROW(x), "log_density_each")(values, as.double(y_t), x, t))
}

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
  loop <- cpp_parts(cpp)$run
  out <- if (is.null(data$covar)) loop(cpp$theta, y, n, code, settings$threshold, settings$history, threads)
         else loop(cpp$theta, y, n, code, settings$threshold, settings$history, threads, covariate_matrix(data$covar))
  if (!is.null(out$failed)) cpp_failure(out$failed, n, cpp$dim, run, settings$history)
  nT <- data$nT
  d <- cpp$dim
  vec <- function(m) {  # shaped as run_filter() shapes them
    if (d == 1L) return(m[, 1L])
    rows <- state_rows(nT, out$particles)
    rows[] <- m
    rows
  }
  if (out$collapsed) warn_collapse(out$last, run)
  pf <- list(loglik = sum(out$steps, na.rm = TRUE), loglik_se = out$loglik_se, eves = out$eves,
             loglik_steps = out$steps, ess = out$ess,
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
# through the filter's own checks, or its exception, with the context.  The
# filter's own memory ("memory", at t = 0 before the first time) that ran
# out is reported as the R model's is, with what the history holds, or
# before the first time with what the particles need.
cpp_failure <- function(failed, n, d, run, history) {
  ctx <- user_context("particle_filter", run)
  ctx$t <- if (failed$t > 0L) failed$t else NA_integer_
  note <- function(e) {
    if (!out_of_memory_error(e)) ""
    else if (is.na(ctx$t))
      sprintf("; %s particles of %d components take %s, twice over in the filter; run with fewer particles",
              format(n, big.mark = ","), d, bytes_text(8 * n * d))
    else if (history) history_note(e, n, ctx$t - 1L, if (d > 1L) d)
    else ""
  }
  with_context(ctx, note = note, {
    if (failed$fn == "resample") out_of_memory("particle_filter", n, failed$t)
    if (failed$fn == "memory") stop(failed$message, call. = FALSE)  # the filter's own, with no part running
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
