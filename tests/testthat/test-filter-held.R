# The filter's rules at their edges: weights that vanish on complementary
# particles, the resampling rule where the ESS is exactly n or exactly
# threshold * n, the number of particles from which degeneracy is judged,
# and the time that an error or a collapse during update() names.

# Flat log-densities (0) at every time but those given in `at`: at[[t]]
# gives the log-density at t from the particles' numbers 1:n.
at_times <- function(at) function(y_t, x, t) {
  g <- at[[as.character(t)]]
  if (is.null(g)) numeric(length(x)) else g(seq_along(x))
}
walk <- function(x, t) x + rnorm(length(x))

test_that("weights that vanish on complementary particles are a collapse with a warning, not an error", {
  # At t = 2 half the particles get weight 0 and the filter does not
  # resample (an ESS of 5 of 10, above threshold * n); at t = 3 the other
  # half get weight 0, from the log-density or from a proposal's
  # log-weight, so that every weight is 0 though each particle has a finite
  # log-density at one of the two times.
  dead <- function(k) function(i) ifelse(i %in% k, -Inf, 0)
  first <- 1:5
  second <- 6:10
  cases <- list(
    list(threshold = 0, at = list(`2` = dead(first), `3` = dead(second))),
    list(threshold = 0.4, at = list(`2` = dead(first), `3` = dead(second))),
    list(threshold = 0.4, at = list(`2` = dead(second), `3` = dead(first))),
    list(threshold = 0.4, at = list(`2` = dead(first)), proposal = dead(second)))
  for (case in cases) {
    label <- paste(case$threshold, deparse(case$at), !is.null(case$proposal))
    proposal <- if (!is.null(case$proposal))
      function(x, y_t, t) list(x = x + rnorm(length(x)), log_weight = if (t == 3) case$proposal(seq_along(x)) else numeric(length(x)))
    set.seed(1)
    expect_warning(pf <- particle_filter(1:4, function(n) rnorm(n), walk, at_times(case$at), n = 10,
                                         threshold = case$threshold, proposal = proposal),
                   "collapsed at t = 3", label = label)
    expect_false(pf$resampled[2], label = label)
    expect_identical(pf$loglik, -Inf, label = label)
    expect_identical(pf$loglik_steps[3], -Inf, label = label)
    expect_true(all(is.na(pf$ess[3:4])) && all(is.na(pf$loglik_steps[4])), label = label)
  }
  # The same across update(): the weights the first filter leaves vanish on
  # half the particles, the first new log-density on the other half.
  set.seed(1)
  pf <- particle_filter(1:2, function(n) rnorm(n), walk, at_times(list(`2` = dead(first), `3` = dead(second))),
                        n = 10, threshold = 0.4)
  expect_warning(more <- update(pf, 3:4), "collapsed at t = 3")
  expect_identical(more$loglik, -Inf)
  expect_true(all(is.na(more$ess[3:4])))
})

test_that("the resampling rule at an ESS of exactly n and of exactly threshold * n", {
  # Log-weights at t = 1 that differ by 1e-300 give weights equal to the
  # bit, whose ESS is exactly n at these n: at threshold 1 they are not all
  # equal, and resample.  At t = 2 and 3 the weights are all equal, and do
  # not.
  for (n in c(4, 1024)) {
    tiny <- list(`1` = function(i) c(rep(0, length(i) - 1), 1e-300))
    set.seed(2)
    pf <- particle_filter(1:3, function(n) rnorm(n), walk, at_times(tiny), n = n, threshold = 1)
    expect_identical(pf$ess, rep(n, 3), label = n)
    expect_identical(pf$resampled, c(TRUE, FALSE, FALSE), label = n)
  }
  # `live` particles of equal weight, the others 0: an ESS of exactly
  # `live`, which is threshold * n in the first three cases.  An ESS equal to
  # threshold * n does not resample; one below it does.
  cases <- list(list(n = 4, threshold = 0.5, live = 2, resampled = FALSE),
                list(n = 4, threshold = 0.25, live = 1, resampled = FALSE),
                list(n = 1024, threshold = 0.5, live = 512, resampled = FALSE),
                list(n = 1024, threshold = 0.5, live = 511, resampled = TRUE))
  for (case in cases) {
    label <- paste(case$n, case$threshold, case$live)
    some <- list(`2` = function(i) ifelse(i <= case$live, 0, -Inf))
    set.seed(3)
    pf <- particle_filter(1:3, function(n) rnorm(n), walk, at_times(some), n = case$n, threshold = case$threshold)
    if (case$resampled) expect_lt(pf$ess[2], case$threshold * case$n, label = label)
    else expect_identical(pf$ess[2], case$threshold * case$n, label = label)
    expect_identical(pf$resampled[2], case$resampled, label = label)
  }
})

test_that("degeneracy is judged from exactly 10 particles", {
  # At t = 3 one particle holds all but e^-50 of the weight: an ESS of 1.
  one_holds <- at_times(list(`3` = function(i) c(0, rep(-50, length(i) - 1))))
  for (n in 9:10) {
    set.seed(4)
    said <- character(0)
    pf <- withCallingHandlers(particle_filter(1:5, function(n) rnorm(n), walk, one_holds, n = n),
                              tavrin_degenerate = function(w) {
                                said <<- c(said, conditionMessage(w))
                                invokeRestart("muffleWarning")
                              })
    expect_lt(pf$ess[3], 1.01, label = n)
    expect_length(said, if (n == 10) 1 else 0)
    expect_identical(any(grepl("degenerate:", capture.output(print(pf)), fixed = TRUE)), n == 10, label = n)
  }
})

test_that("an error or a collapse during update() names the time counted from the filter's first observation", {
  # A filter over five observations, updated with three: times 6 to 8.
  init <- function(n) rnorm(n)
  tr <- function(x, t) x + rnorm(length(x))
  ld <- function(y_t, x, t) dnorm(y_t, x, log = TRUE)
  when <- function(at, f, otherwise) function(...) { t <- list(...)[[length(list(...))]]; if (t == at) f(...) else otherwise(...) }
  boom <- function(...) stop("boom")
  prop <- function(x, y_t, t) list(x = tr(x, t), log_weight = numeric(length(x)))
  cases <- list(
    list(transition = when(7, boom, tr), msg = "transition() failed at t = 7: boom"),
    list(log_density = when(6, boom, ld), msg = "log_density() failed at t = 6: boom"),
    list(record = when(8, boom, function(x, w, t) sum(w * x)), msg = "record() failed at t = 8: boom"),
    list(transition = NULL, proposal = when(7, boom, prop), msg = "proposal() failed at t = 7: boom"),
    list(transition = when(7, function(x, t) x[-1], tr), msg = "transition returned 9 values at t = 7"),
    list(log_density = when(8, function(y_t, x, t) c(NA, ld(y_t, x, t)[-1]), ld),
         msg = "log_density returned NA at t = 8 (particle 1)"),
    list(transition = when(7, boom, tr), runs = 2, msg = "transition() failed at t = 7 (run 1): boom"))
  for (case in cases) {
    args <- utils::modifyList(list(y = 1:5, init = init, transition = tr, log_density = ld, n = 10,
                                   runs = 1, progress = FALSE),
                              case[setdiff(names(case), "msg")], keep.null = TRUE)
    set.seed(5)
    pf <- quietly(do.call(particle_filter, args))
    expect_error(quietly(update(pf, 6:8, progress = FALSE)), case$msg, fixed = TRUE, label = case$msg)
  }
  # A collapse at the second new time names t = 7, for one filter and for
  # each of two runs.
  gone <- when(7, function(y_t, x, t) rep(-Inf, length(x)), ld)
  for (runs in 1:2) {
    set.seed(5)
    pf <- quietly(particle_filter(1:5, init, tr, gone, n = 10, runs = runs))
    said <- character(0)
    more <- withCallingHandlers(quietly(update(pf, 6:8)), warning = function(w) {
      said <<- c(said, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    expect_identical(sub(": every particle.*", "", said),
                     paste0("particle_filter(): the filter collapsed at t = 7", if (runs == 2) c(" in run 1", " in run 2")))
    for (f in if (runs == 1) list(more) else more)
      expect_identical(is.na(f$ess), rep(c(FALSE, TRUE), c(6, 2)), label = runs)
  }
})
