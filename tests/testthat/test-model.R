# The model as one value: state_space_model(), its use by every algorithm,
# and simulate().

ar1 <- list(phi = 0.8, q = 0.36, r = 0.25)
ar1_model <- state_space_model(
  init = function(n) rnorm(n, 0, sqrt(ar1$q / (1 - ar1$phi^2))),
  transition = function(x, t) ar1$phi * x + rnorm(length(x), 0, sqrt(ar1$q)),
  log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(ar1$r), log = TRUE),
  log_transition = function(x_next, x, t) dnorm(x_next, ar1$phi * x, sqrt(ar1$q), log = TRUE),
  observe = function(x, t) rnorm(length(x), x, sqrt(ar1$r)))

test_that("the model form and the three-function form give the same filter, paths and update", {
  y <- c(0.3, -0.2, 1.1, 0.8, 2.0, 1.4, 0.9, 1.7)
  m <- ar1_model
  strip <- function(pf) pf[setdiff(names(pf), c("model", "record"))]
  for (form in c("second place", "by name", "list")) {
    set.seed(5)
    given <- switch(form,
      "second place" = particle_filter(y[1:5], m, n = 200, history = TRUE),
      "by name" = particle_filter(y[1:5], model = m, n = 200, history = TRUE),
      list = particle_filter(y[1:5], unclass(m)[c("init", "transition", "log_density", "log_transition")], n = 200,
                             history = TRUE))
    given_paths <- paths(given, k = 20, method = "backward")
    given <- update(given, y[6:8])
    set.seed(5)
    apart <- particle_filter(y[1:5], m$init, m$transition, m$log_density, n = 200, history = TRUE)
    apart_paths <- paths(apart, k = 20, method = "backward", log_transition = m$log_transition)
    apart <- update(apart, y[6:8])
    expect_identical(strip(given), strip(apart), label = form)
    expect_identical(given_paths, apart_paths, label = form)
    expect_s3_class(given$model, "tavrin_model")
  }
  # A filter whose model has no log_transition says where to give one.
  pf <- particle_filter(y, m$init, m$transition, m$log_density, n = 50, history = TRUE)
  expect_error(paths(pf, method = "backward"), "the filter's model has none: give it here, or to the model")
  expect_error(particle_filter(y, m, 50), "give them to state_space_model\\(\\), and the number of particles by name")
  expect_error(particle_filter(y, m, model = m), "give the model once")
})

test_that("state_space_model() refuses what is not a part, naming it", {
  init <- function(n) rnorm(n)
  tr <- function(x, t) x
  ld <- function(y_t, x, t) -x^2
  cases <- list(
    list(quote(state_space_model(5, tr, ld)), "state_space_model(): 'init' must be a function, not 1 value"),
    list(quote(state_space_model(init, "tr", ld)), "state_space_model(): 'transition' must be a function, not a character vector"),
    list(quote(state_space_model(init, NULL, ld)),
         "state_space_model(): 'transition' must be a function, not NULL (it may be left out only with a proposal)"),
    list(quote(state_space_model(init, tr)), "state_space_model(): 'log_density' is missing: function(y_t, x, t)"),
    list(quote(state_space_model(function() 1, tr, ld)),
         "state_space_model(): 'init' must take 1 argument, as function(n); it takes none"),
    list(quote(state_space_model(init, function(x) x, ld)),
         "state_space_model(): 'transition' must take 2 arguments, as function(x, t); it takes (x)"),
    list(quote(state_space_model(init, tr, function(y_t, x) 0)),
         "state_space_model(): 'log_density' must take 3 arguments, as function(y_t, x, t); it takes (y_t, x)"),
    list(quote(state_space_model(init, tr, ld, observe = function(x) x)),
         "state_space_model(): 'observe' must take 2 arguments, as function(x, t); it takes (x)"),
    list(quote(state_space_model(init, tr, ld, log_transition = list())),
         "state_space_model(): 'log_transition' must be a function, not a list of 0"),
    list(quote(particle_filter(1:3, list(init = init, transition = tr, log_density = ld, obs = tr))),
         "particle_filter(): 'model' has a part 'obs'; a model's parts are init, transition, log_density, proposal, log_transition, observe, log_init"),
    list(quote(particle_filter(1:3, list(init = init, transition = tr))),
         "particle_filter(): the model's 'log_density' must be a function, not NULL"),
    list(quote(particle_filter(1:3, list(init, tr, ld))), "particle_filter(): 'model' must name each of its functions"),
    list(quote(particle_filter(1:3, model = "m")),
         "particle_filter(): 'model' must be a model of state_space_model() or a list of its functions, not a character vector"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, label = case[[2]])
  # Functions that take ... or more arguments than they are given pass, and
  # a proposal may stand in for the transition.
  m <- state_space_model(function(...) rnorm(..1), function(x, t, extra = 1) x, ld,
                         proposal = function(x, y_t, t) list(x = x, log_weight = numeric(length(x))))
  expect_s3_class(m, "tavrin_model")
  expect_s3_class(state_space_model(init, NULL, ld, proposal = function(x, y_t, t) NULL), "tavrin_model")
  expect_output(print(ar1_model), paste0("^A state-space model: init, transition, log_density, log_transition, observe\n",
                                         "with log_transition for backward paths, observe for simulate\\(\\)\n",
                                         "no proposal: a bootstrap filter$"))
  expect_output(print(state_space_model(init, tr, ld)),
                paste0("no proposal: a bootstrap filter; no log_transition: paths by the genealogy only; ",
                       "no observe: no simulate\\(\\)$"))
})

test_that("a part whose arguments are the expected names in another order is refused; other names pass", {
  init <- function(n) rnorm(n)
  tr <- function(x, t) x
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  prop <- function(x, y_t, t) list(x = x, log_weight = numeric(length(x)))
  # part, the function given, and the order it is refused for (NULL: taken).
  cases <- list(
    list("log_density", function(x, y_t, t) 0, "x, y_t, t"),
    list("log_density", function(t, x, y_t) 0, "t, x, y_t"),
    list("log_density", function(x, y_t, t, extra = 1) 0, "x, y_t, t"),
    list("transition", function(t, x) x, "t, x"),
    list("proposal", function(y_t, x, t) NULL, "y_t, x, t"),
    list("log_transition", function(x, x_next, t) 0, "x, x_next, t"),
    list("observe", function(t, x) x, "t, x"),
    list("log_density", function(x, y, t) 0, NULL),        # other names: the user's choice
    list("log_density", function(obs, state, time) 0, NULL),
    list("transition", function(t, ...) ..1, NULL),         # only one argument before ...
    list("log_density", function(..., x, y_t, t) 0, NULL),  # none by position
    list("log_density", function(y_t, x, t) 0, NULL))
  for (case in cases) {
    parts <- list(init = init, transition = tr, log_density = ld)
    parts[[case[[1]]]] <- case[[2]]
    label <- paste(case[[1]], "=", deparse(args(case[[2]]))[[1]])
    if (is.null(case[[3]])) {
      expect_s3_class(do.call(state_space_model, parts), "tavrin_model")
    } else {
      expect_error(do.call(state_space_model, parts),
                   sprintf("state_space_model(): '%s' is function(%s): the arguments of %s in another order",
                           case[[1]], case[[3]], tavrin:::model_parts[[case[[1]]]]),
                   fixed = TRUE, class = "tavrin_argument_error", label = label)
    }
  }
  # The functions given one by one and a model as a list are checked alike.
  expect_error(particle_filter(1:3, init, tr, function(x, y_t, t) 0, n = 5),
               "particle_filter(): 'log_density' is function(x, y_t, t)", fixed = TRUE)
  expect_error(particle_filter(1:3, list(init = init, transition = function(t, x) x, log_density = ld), n = 5),
               "particle_filter(): the model's 'transition' is function(t, x)", fixed = TRUE)
})

test_that("simulate() refuses observations that change shape, keeps one-column matrices, and sets its seed as stats::simulate()", {
  with_observe <- function(observe, init = function(n) rnorm(n))
    state_space_model(init, function(x, t) x + 1, function(y_t, x, t) 0, observe = observe)
  # observe() must give the same shape at every time.
  changing <- list(
    list(function(x, t) if (t == 1) cbind(x, x) else cbind(x, x, x), "observe returned a 2 x 3 matrix at t = 2; expected a 2 x 2 matrix, as at t = 1"),
    list(function(x, t) if (t == 1) x else cbind(x), "observe returned a 2 x 1 matrix at t = 2; expected 2 values, as at t = 1"),
    list(function(x, t) if (t < 3) cbind(x) else x, "observe returned 2 values at t = 3; expected a 2 x 1 matrix, as at t = 1"))
  for (case in changing)
    expect_error(simulate(with_observe(case[[1]]), nsim = 2, times = 4), case[[2]], fixed = TRUE,
                 class = "tavrin_run_error")
  # A one-column matrix stays a matrix of a row per time, for the states and
  # the observations, named as given; a vector stays a vector.
  one <- with_observe(function(x, t) cbind(obs = x[, 1] + t), init = function(n) cbind(level = rnorm(n)))
  for (nsim in 1:2) {
    sims <- simulate(one, nsim = nsim, seed = 1, times = 5)
    if (nsim == 1) sims <- list(sims)
    for (sim in sims) {
      expect_identical(dim(sim$x), c(5L, 1L))
      expect_identical(colnames(sim$x), "level")
      expect_identical(dim(sim$y), c(5L, 1L))
      expect_identical(sim$y[, 1], sim$x[, 1] + 1:5)
    }
  }
  flat <- simulate(with_observe(function(x, t) x), times = 5)
  expect_null(dim(flat$x))
  expect_null(dim(flat$y))
  # The seed: given, the value with its kind; not given, the .Random.seed
  # before the draws, from which the same draws come again.
  old <- RNGkind()
  on.exit(RNGkind(old[[1]], old[[2]], old[[3]]))
  for (kind in c("Mersenne-Twister", "L'Ecuyer-CMRG")) {
    RNGkind(kind)
    sim <- simulate(ar1_model, seed = 11, times = 5)
    expect_identical(attr(sim, "seed"), structure(11, kind = as.list(RNGkind())))
    set.seed(12)
    before <- .Random.seed
    sim <- simulate(ar1_model, times = 5)
    expect_identical(attr(sim, "seed"), before)
    assign(".Random.seed", attr(sim, "seed"), envir = globalenv())
    expect_identical(simulate(ar1_model, times = 5)[c("x", "y")], sim[c("x", "y")])
  }
  # A session that has drawn nothing yet gets a stream, as in stats::simulate().
  rm(".Random.seed", envir = globalenv())
  sim <- simulate(ar1_model, times = 5)
  expect_identical(length(attr(sim, "seed")), length(.Random.seed))
})

test_that("simulate() draws the model's states and observations, reproducibly", {
  times <- if (light) 4000 else 20000
  sim <- simulate(ar1_model, seed = 11, times = times)
  expect_named(sim, c("x", "y"))
  expect_length(sim$x, times)
  expect_type(sim$y, "double")
  # The increments and the observation noise have the model's variances,
  # within 4 standard errors of a variance estimate (sd about v * sqrt(2 / T)).
  innovations <- sim$x[-1] - ar1$phi * sim$x[-times]
  noise <- sim$y - sim$x
  for (case in list(list(v = var(innovations), want = ar1$q), list(v = var(noise), want = ar1$r),
                    list(v = var(sim$x), want = ar1$q / (1 - ar1$phi^2))))
    expect_lt(abs(case$v - case$want), 4 * case$want * sqrt(2 / times) * (if (case$want > 1) 3 else 1))
  # The seed: the same draws again, and the session's stream left as it was.
  set.seed(3)
  before <- runif(1)
  set.seed(3)
  again <- simulate(ar1_model, seed = 11, times = times)
  expect_identical(runif(1), before)
  expect_identical(again[c("x", "y")], sim[c("x", "y")])
  # Without a seed it draws from the session's stream: nsim paths at once.
  set.seed(4)
  many <- simulate(ar1_model, nsim = 3, times = 5)
  expect_length(many, 3)
  expect_false(identical(many[[1]]$y, many[[2]]$y))
  # Observations of several components come back as a row per time.
  two <- state_space_model(function(n) rnorm(n), function(x, t) x, function(y_t, x, t) 0,
                           observe = function(x, t) cbind(a = x, b = -x))
  y2 <- simulate(two, times = 6)$y
  expect_identical(dim(y2), c(6L, 2L))
  expect_identical(colnames(y2), c("a", "b"))
  expect_error(simulate(state_space_model(function(n) rnorm(n), function(x, t) x, function(y_t, x, t) 0)),
               "simulate(): the model has no 'observe', function(x, t)", fixed = TRUE)
  expect_error(simulate(two, times = 0), "simulate(): 'times' must be a single whole number from 1", fixed = TRUE)
  bad <- state_space_model(function(n) rnorm(n), function(x, t) x, function(y_t, x, t) 0,
                           observe = function(x, t) if (t == 3) stop("boom") else x)
  expect_error(simulate(bad, times = 5), "observe() failed at t = 3: boom", fixed = TRUE)
})

test_that("a simulated series filtered with the true model gives the Kalman filter's log-likelihood", {
  sim <- simulate(ar1_model, seed = 2, times = 100)
  exact <- kalman_filter(sim$y, F = ar1$phi, H = 1, Q = ar1$q, R = ar1$r, m0 = 0, P0 = ar1$q / (1 - ar1$phi^2))$loglik
  set.seed(8)
  runs <- particle_filter(sim$y, ar1_model, n = if (light) 500 else 2000, runs = if (light) 4 else 10)
  ll <- vapply(runs, `[[`, numeric(1), "loglik")
  expect_lt(abs(mean(ll) - exact), 4 * sd(ll) / sqrt(length(ll)) + 0.05)
})

test_that("every condition class the help page lists is signalled and caught by its class", {
  # The lost worker and the history dropped for want of memory are held by
  # the tests of runs on workers and of memory that runs out, the compile
  # error by those of cpp_model().
  y <- c(0.3, -0.2, 1.1)
  m <- ar1_model
  dead <- state_space_model(m$init, m$transition, function(y_t, x, t) rep(-Inf, length(x)))
  tiny <- state_space_model(function(n) rnorm(n, 0, 100), m$transition, m$log_density)
  prior <- function(theta) dnorm(theta[["a"]], log = TRUE)
  file <- tempfile(fileext = ".rds")
  partial <- file.path(dirname(file), paste0(".", basename(file), ".partial"))
  on.exit(unlink(c(file, partial)), add = TRUE)
  cases <- list(
    tavrin_argument_error = quote(particle_filter(y, m, n = 0)),
    tavrin_run_error = quote(particle_filter(y, state_space_model(m$init, function(x, t) stop("boom"), m$log_density))),
    tavrin_memory_error = quote(particle_filter(y, state_space_model(m$init, function(x, t) numeric(1e13), m$log_density))),
    tavrin_degenerate = quote(particle_filter(y, tiny, n = 20)),
    tavrin_collapse = quote(particle_filter(y, dead, n = 20)),
    tavrin_stuck_chain = quote(pmmh(y, function(theta) m, prior, c(a = 0), n = 10, iterations = 3, scale = 1e6,
                                    progress = FALSE)),
    tavrin_filter_warning = quote(pmmh(y, function(theta) state_space_model(m$init, function(x, t) {
      warning("a warning of the model's")
      m$transition(x, t)
    }, m$log_density), prior, c(a = 0), n = 10, iterations = 2, progress = FALSE)))
  if (file.exists("/dev/full")) {
    file.symlink("/dev/full", partial)  # the checkpoint's temporary file, where every write fails
    cases$tavrin_checkpoint_error <- quote(pmmh(y, function(theta) m, prior, c(a = 0), n = 10, iterations = 2,
                                                checkpoint = file, progress = FALSE))
  }
  others <- c("tavrin_degenerate", "tavrin_collapse", "tavrin_stuck_chain", "tavrin_filter_warning")
  for (class in names(cases)) {
    handler <- stats::setNames(list(function(c) c), class)
    caught <- do.call(tryCatch, c(list(quote(suppressWarnings(eval(cases[[class]]), classes = setdiff(others, class)))),
                                  handler))
    expect_s3_class(caught, class)
    expect_true(inherits(caught, "tavrin_error") || inherits(caught, "tavrin_warning"), label = class)
  }
})

test_that("simulate() gives classed values with a data frame, by format too, and a plot of a panel per component", {
  two <- state_space_model(init = function(n) cbind(a = rnorm(n), b = rnorm(n)),
                           transition = function(x, t) x + rnorm(length(x)),
                           log_density = function(y_t, x, t) dnorm(y_t, x[, 1], log = TRUE),
                           observe = function(x, t) rnorm(nrow(x), x[, 1]))
  s <- simulate(two, times = 4, seed = 3)
  expect_s3_class(s, "tavrin_simulation")
  expect_identical(as.data.frame(s),
                   data.frame(time = 1:4, x.a = s$x[, "a"], x.b = s$x[, "b"], y = s$y))
  expect_identical(simulate(two, times = 4, seed = 3, format = "data.frame"), as.data.frame(s))
  many <- simulate(two, nsim = 2, times = 3, seed = 4)
  expect_s3_class(many, "tavrin_simulations")
  d <- simulate(two, nsim = 2, times = 3, seed = 4, format = "data.frame")
  expect_identical(d$sim, rep(1:2, each = 3))
  expect_identical(d$x.b[4:6], many[[2]]$x[, "b"])
  expect_error(simulate(two, format = "table"), "'format'", class = "tavrin_argument_error")
  plotted <- drawn(many)
  expect_identical(sum(plotted$calls == "C_plot_new"), 3L)
  expect_true(any(vapply(plotted$xy, function(e) e$type == "p" && identical(e$y, many[[2]]$y), logical(1))))
})
