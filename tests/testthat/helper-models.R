# Models with exact answers, shared by the tests of particle_filter() and of
# paths(); heavy loops are skipped or shortened under TAVRIN_TEST_LIGHT
# (valgrind and sanitizer runs).

light <- nzchar(Sys.getenv("TAVRIN_TEST_LIGHT"))

# expr, without the warning of weights that degenerated: the Nile's diffuse
# start leaves a filter of a few hundred particles about one at t = 1, which
# the tests that use it are not about.
quietly <- function(expr) suppressWarnings(expr, classes = "tavrin_degenerate")

# The Nile under the local-level model that StructTS fits.
nile <- local({
  y <- as.numeric(datasets::Nile)
  fit <- stats::StructTS(datasets::Nile, "level")
  q <- fit$coef[["level"]]
  r <- fit$coef[["epsilon"]]
  a0 <- fit$model0$a
  P0 <- fit$model0$P[1, 1]
  list(y = y, q = q, r = r, a0 = a0, P0 = P0, fit = fit,
       init = function(n) rnorm(n, a0, sqrt(P0 + q)),
       transition = function(x, t) x + rnorm(length(x), 0, sqrt(q)),
       log_density = function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE))
})

# The R twin of inst/examples/nile_model.cpp: the same draws, in the same
# order, on R's generator.
nile_twin <- function(theta) {
  sd_q <- exp(theta[["log_q"]] / 2)
  sd_r <- exp(theta[["log_r"]] / 2)
  state_space_model(init = function(n) rnorm(n, 1120, 100),
                    transition = function(x, t) x + rnorm(length(x), 0, sd_q),
                    log_density = function(y_t, x, t)
                      if (is.na(y_t)) rep(0, length(x)) else dnorm(y_t, x, sd_r, log = TRUE),
                    log_transition = function(x_next, x, t) dnorm(x_next, x, sd_q, log = TRUE),
                    observe = function(x, t) rnorm(length(x), x, sd_r))
}

# The Nile's local level with observe, for forecasts of the flow.
nile_observed <- state_space_model(init = function(n) rnorm(n, 1120, 100), transition = nile$transition,
                                   log_density = nile$log_density,
                                   observe = function(x, t) rnorm(length(x), x, sqrt(nile$r)))
