# Random calls of particle_filter(), update(), paths() and pmmh(), with
# arguments of the kinds users give by mistake (integers, logicals, classed
# numbers, dates, vectors where one value is due) and user functions that
# misbehave (other types, other shapes, NA, warnings, errors).  Each call
# must give a result of the right shape, or stop with the package's own
# error, which names the function; never one of R's errors from inside the
# package, a warning from it that does not say where, or a crash (the
# sanitizer build runs these calls too).  A user function that gives its
# numbers as integers, under a class or with names must give exactly what
# it gives as plain doubles.

calls <- if (light) 80L else 250L

pick <- function(xs) xs[[sample.int(length(xs), 1L)]]
# A good value from pool$good, or a bad one from pool$bad for the one
# argument of a call that is bad (half the calls have none), so that most
# calls get past the checks of their arguments to the user's functions.
bad_one <- ""
maybe <- function(pool, name) pick(if (identical(name, bad_one)) pool$bad else pool$good)

# The first number of an observation of any kind, NA if it has none.
first_number <- function(y_t) suppressWarnings(as.numeric(unlist(y_t, use.names = FALSE))[1L])
first_column <- function(x) if (is.matrix(x)) x[, 1L] else x

# Log-densities in whole numbers, so that integers hold them exactly.
# An NA observation weighs every particle by 0 on the log scale.
base_ld <- function(y_t, x, t) {
  y1 <- first_number(y_t)
  if (is.na(y1)) rep(0, NROW(x)) else round(dnorm(y1, first_column(x), 2, log = TRUE))
}

# The same numbers in other forms: `same` ones must give the plain result.
forms <- list(
  plain = list(f = identity, same = TRUE),
  integer = list(f = function(v) as.integer(v), same = TRUE),
  classed = list(f = function(v) structure(v, class = "measured"), same = TRUE),
  named = list(f = function(v) stats::setNames(v, seq_along(v)), same = TRUE),
  column = list(f = function(v) matrix(v), same = TRUE),
  logical = list(f = function(v) v > -3, same = FALSE),
  character = list(f = as.character, same = FALSE),
  list = list(f = as.list, same = FALSE),
  short = list(f = function(v) v[-1L], same = FALSE),
  none = list(f = function(v) rep(-Inf, length(v)), same = FALSE),
  some_na = list(f = function(v) replace(v, 1L, NA), same = FALSE),
  warns = list(f = function(v) { warning("a warning of the user's"); v }, same = FALSE),
  fails = list(f = function(v) stop("an error of the user's"), same = FALSE))

inits <- list(good = list(function(n) rnorm(n), function(n) sample.int(5L, n, replace = TRUE),
                          function(n) cbind(a = rnorm(n), b = rnorm(n)), function(n) structure(rnorm(n), class = "measured")),
              bad = list(function(n) rnorm(n) > 0, function(n) rnorm(n + 1L), function(n) c(rnorm(n - 1L), NA),
                         function(n) { warning("a warning of the user's"); rnorm(n) }))
transitions <- list(good = list(function(x, t) x + rnorm(length(x)), function(x, t) round(x), function(x, t) x,
                                function(x, t) { if (t == 3L) warning("a warning of the user's"); x + 1 }),
                    bad = list(function(x, t) if (t == 3L) stop("an error of the user's") else x,
                               function(x, t) x / 0, function(x, t) as.list(x)))
records <- list(good = list(NULL, NULL, function(x, w, t) sum(w * first_column(x)), function(x, w, t) c(a = 1L, b = t),
                            function(x, w, t) NA_real_),
                bad = list(function(x, w, t) w > 0.1, function(x, w, t) matrix(1, 2, 2)))
ys <- list(good = list(c(1.2, 0.3, 2.1, -0.4), 1:5, c(0.5, NA, 1, 2), matrix(c(1, 2, 3, 2, 1, 0), 3),
                       data.frame(a = 1:3, b = 3:1), list(1, 2, 3), ts(c(1, 2, 1.5), start = 2000)),
           bad = list("a", NULL, numeric(0), c(TRUE, FALSE), factor(c("a", "b"))))
ns <- list(good = list(1, 2, 10, 10, 1000, 7L, structure(5, class = "count")),
           bad = list(0, -1, 2.5, NA, "5", as.Date("2020-01-01"), TRUE, c(3, 4), Inf, 3e9, factor("3"), mean))
method_pool <- list(good = list("systematic", "strat", "residual-multinomial", "multinomial"),
                bad = list(c(1, 2), 1, NA, "", NULL, 3L))
thresholds <- list(good = list(0.5, 0, 1, 0.5, 1L), bad = list(NA, 2, "a", TRUE, c(0.1, 0.2), -0.1))
flags <- list(good = list(FALSE, TRUE, TRUE), bad = list(NA, "yes", 1, c(TRUE, FALSE)))
ks <- list(good = list(1, 3), bad = list(0, 2.5, NA, "2", c(1, 2), 1e10))

# One filter's shape: what particle_filter() promises for y of nT times.
expect_filter <- function(pf, nT, label) {
  expect_s3_class(pf, "tavrin_filter")
  ok <- is.double(pf$loglik) && length(pf$loglik) == 1L && !is.nan(pf$loglik) && pf$loglik < Inf &&
    length(pf$loglik_steps) == nT && length(pf$ess) == nT && length(pf$resampled) == nT &&
    is.double(pf$log_weights) && length(pf$log_weights) == pf$n && NROW(pf$particles) == pf$n &&
    all(is.na(pf$ess) | (pf$ess >= 1 - 1e-9 & pf$ess <= pf$n + 1e-9))
  expect_true(ok, label = label)
}

# The condition a call gave: its result, or its error; warnings are kept.
outcome <- function(expr) {
  warned <- character()
  value <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    warned <<- c(warned, conditionMessage(w))
    invokeRestart("muffleWarning")
  }), error = function(e) e)
  list(value = value, warned = warned)
}

own_message <- paste0("^(particle_filter|update|paths|pmmh)\\(\\): |",
                      "^(init|transition|log_density|proposal|record|log_transition)(\\(\\) failed| returned)")

expect_sound <- function(out, label) {
  v <- out$value
  if (inherits(v, "error")) {
    expect_s3_class(v, "tavrin_error")
    expect_match(conditionMessage(v), own_message, label = label)
  }
  for (w in out$warned)
    if (!identical(w, "a warning of the user's")) expect_match(w, "^(particle_filter|update|paths|pmmh)\\(\\): ", label = label)
}

test_that("random calls give a sound result or the package's own error, and any numeric form of a result its doubles", {
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(20270101)
  for (i in seq_len(calls)) {
    bad_one <<- if (runif(1) < 0.5) "" else pick(c("y", "init", "transition", "n", "method", "threshold", "record",
                                                      "history", "runs", "k", "log_prior", "start", "iterations"))
    same <- names(forms)[vapply(forms, `[[`, logical(1), "same")]
    form <- if (runif(1) < 0.7) pick(same) else pick(names(forms))
    ld <- local({
      f <- forms[[form]]$f
      function(y_t, x, t) f(base_ld(y_t, x, t))
    })
    guided <- runif(1) < 0.2
    proposal <- if (guided) local({
      f <- forms[[pick(names(forms))]]$f
      function(x, y_t, t) list(x = x + 0.1, log_weight = f(round(-first_column(x)^2 / 10)))
    })
    args <- list(y = maybe(ys, "y"), init = maybe(inits, "init"), transition = maybe(transitions, "transition"),
                 log_density = ld, n = maybe(ns, "n"), method = maybe(method_pool, "method"),
                 threshold = maybe(thresholds, "threshold"), proposal = proposal, record = maybe(records, "record"),
                 history = maybe(flags, "history"), runs = maybe(list(good = list(1, 1, 2), bad = list(0, NA)), "runs"),
                 progress = FALSE)
    what <- pick(c("particle_filter", "particle_filter", "update", "paths", "pmmh"))
    if (what == "paths" && bad_one != "history") args$history <- TRUE
    label <- sprintf("call %d: %s with log_density %s", i, what, form)
    seed <- sample.int(1e6, 1L)
    # A third of the filters get their functions as one model, a list in
    # the second place.
    model_form <- runif(1) < 0.3
    filter_of <- function(args) {
      if (!model_form) return(do.call(particle_filter, args))
      parts <- args[c("init", "transition", "log_density", "proposal")]
      parts <- parts[!vapply(parts, is.null, logical(1))]
      do.call(particle_filter, c(list(args$y, parts), args[setdiff(names(args), c("y", "init", "transition", "log_density",
                                                                                  "proposal"))]))
    }
    run <- function(args) {
      set.seed(seed)
      outcome(switch(what,
        particle_filter = filter_of(args),
        update = update(filter_of(args), if (bad_one == "y") pick(ys$bad) else args$y),
        paths = {
          backward <- runif(1) < 0.6
          lt <- pick(list(function(x_next, x, t) base_ld(x_next, x, t), function(x_next, x, t) ld(x_next, x, t)))
          paths(filter_of(args), k = maybe(ks, "k"),
                method = if (bad_one == "method") pick(list(2, NA)) else if (backward) pick(list("backward", "b")) else "genealogy",
                log_transition = if (backward || runif(1) < 0.1) lt)
        },
        pmmh = pmmh(args$y, function(theta) list(init = args$init, transition = args$transition, log_density = ld),
                    maybe(list(good = list(function(theta) 0, function(theta) -sum(theta^2), function(theta) 0L),
                               bad = list(function(theta) NA, function(theta) c(1, 2))), "log_prior"),
                    start = maybe(list(good = list(c(a = 0), c(a = 0, b = 1)), bad = list(0, "a")), "start"),
                    n = args$n, iterations = maybe(list(good = list(2, 3), bad = list(0, 2.5)), "iterations"),
                    method = args$method, threshold = args$threshold, progress = FALSE)))
    }
    out <- run(args)
    expect_sound(out, label)
    if (what == "particle_filter" && inherits(out$value, "tavrin_filter"))
      expect_filter(out$value, NROW(args$y), label)
    # The same call with the plain log-density: the same result to the bit.
    if (forms[[form]]$same && what != "pmmh" && !inherits(out$value, "error")) {
      args$log_density <- function(y_t, x, t) base_ld(y_t, x, t)
      plain <- run(args)
      strip <- function(v) if (inherits(v, "tavrin_filter")) v[setdiff(names(v), c("model", "record"))]
                           else if (inherits(v, "tavrin_filters")) lapply(v, strip) else v
      expect_identical(strip(out$value), strip(plain$value), label = label)
    }
  }
})
