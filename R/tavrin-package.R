#' tavrin: resampling and weight diagnostics for particle methods
#'
#' Native routines for particle filters and other sequential Monte Carlo
#' code, called from R:
#' \itemize{
#'   \item [resample()] draws particle indices by six methods (stratified,
#'     multinomial, systematic, and residual with each of those), from R's
#'     own generator; [inverse_cdf()] maps points of your own.
#'   \item [renormalize()] scales weights to add up to 1, also from
#'     log-weights without overflow.
#'   \item [ess()], [cov2()] and [entropy()] measure how uneven the weights
#'     are.
#' }
#' [tavrin-native] documents the 27 native routines behind them, for [.C()].
#' `demo("nile", package = "tavrin")` runs a bootstrap particle filter on the
#' Nile flow series with each resampling method and compares its
#' log-likelihood with the exact Kalman filter value.
#'
#' @useDynLib tavrin
#' @keywords internal
"_PACKAGE"
