#' tavrin: particle filters, smoothed paths and particle MCMC
#'
#' Particle filters, trajectories given all the data, particle marginal
#' Metropolis-Hastings and iterated filtering, over native routines for particle filters and other
#' sequential Monte Carlo code:
#' \itemize{
#'   \item [resample()] draws particle indices by six methods (stratified,
#'     multinomial, systematic, and residual with each of those), from R's
#'     own generator; [inverse_cdf()] maps points of your own.
#'   \item [renormalize()] scales weights to add up to 1, also from
#'     log-weights without overflow.
#'   \item [ess()], [cov2()] and [entropy()] measure how uneven the weights
#'     are.
#'   \item [particle_filter()] runs a particle filter over the functions of
#'     your model, one run or many on a \pkg{future} plan; with its history,
#'     [paths()] draws trajectories of the state given all the data, and
#'     [update()][update.tavrin_filter()] goes on over new observations.
#'   \item [pmmh()] samples the posterior of a model's parameters by particle
#'     marginal Metropolis-Hastings on the filter's likelihood estimate,
#'     chains on a \pkg{future} plan, continued or checkpointed exactly.
#'   \item [mif()] finds the maximum of the likelihood by iterated filtering
#'     (IF2), from many starts on a \pkg{future} plan, with the
#'     log-likelihood at each estimate and its standard error.
#' }
#' [tavrin-native] documents the 27 native routines behind them, for [.C()];
#' other packages call them from C or C++ through the header `tavrin_api.h`.
#' `demo("nile", package = "tavrin")` runs a bootstrap particle filter on the
#' Nile flow series with each resampling method and compares its
#' log-likelihood with the exact Kalman filter value; `demo("sv", package =
#' "tavrin")` filters a stochastic-volatility model; `demo("nile_pmmh",
#' package = "tavrin")` sets the posterior of the Nile's two variances by
#' [pmmh()] beside the exact one, and `demo("nile_mif", package = "tavrin")`
#' their maximum likelihood and a profile by [mif()] beside the exact ones.
#' `vignette("tavrin")` compares the resampling methods, with figures, runs
#' the filter against the Kalman filter, draws paths against the Kalman
#' smoother, sets [pmmh()] against the exact posterior and [mif()]'s maximum
#' and profile likelihood against the exact ones, and times
#' [resample()] against [sample.int()].
#'
#' @examples
#' # 1000 particles from the prior N(0, 1), weighted by an observation of 1.3
#' set.seed(1)
#' x <- rnorm(1000)
#' lw <- dnorm(1.3, x, sd = 0.5, log = TRUE)
#' ess(lw, log = TRUE)           # the effective sample size
#' x <- x[resample(lw, log = TRUE)]
#' mean(x)                       # near the exact posterior mean, 1.04
#'
#' # copies of the heaviest particle: expected, then drawn by four methods
#' heaviest <- which.max(lw)
#' c(expected = 1000 * max(renormalize(lw, log = TRUE)),
#'   sapply(c("stratified", "multinomial", "systematic", "residual-systematic"),
#'          function(m) sum(resample(lw, method = m, log = TRUE) == heaviest)))
#'
#' @useDynLib tavrin renormalize_R ess_R cov2_R entropy_R resample_R
#'   inverse_cdf_weights_R
#' @keywords internal
"_PACKAGE"
