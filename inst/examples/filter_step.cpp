// [[Rcpp::depends(tavrin)]]
#include <Rcpp.h>
#include <tavrin_api.h>

#include <cmath>

// One step of a bootstrap particle filter for x[t] = x[t-1] + N(0, 1),
// y[t] = x[t] + N(0, 1): moves the particles x, adds the log-density of y to
// their log-weights lw, and resamples them by method (1 to 6) when the ESS
// falls below N / 2.  Gives the particles, the ESS and the 1-based ids drawn
// (none if the step did not resample).  lw is left as it was.
// [[Rcpp::export]]
Rcpp::List filter_step(Rcpp::NumericVector x, Rcpp::NumericVector lw, double y, int method) {
    const int N = x.size();
    // tavrin checks nothing: a code out of 1 to 6 would leave ids unwritten.
    if (lw.size() != N) Rcpp::stop("x and lw differ in length");
    if (method < 1 || method > 6) Rcpp::stop("method is a code from 1 to 6");

    Rcpp::NumericVector moved(N);
    Rcpp::NumericVector w = Rcpp::clone(lw);     // a copy: the routines rewrite w
    for (int i = 0; i < N; ++i) {
        moved[i] = x[i] + R::rnorm(0.0, 1.0);
        w[i] += R::dnorm(y, moved[i], 1.0, true);
    }
    tavrin_renormalize(w.begin(), N, 1);         // log-weights in, weights adding up to 1 out
    const double ess = tavrin_ess(N, w.begin());
    if (std::isnan(ess)) Rcpp::stop("a log-weight is NaN or +Inf, or none is finite");

    Rcpp::IntegerVector ids(0);
    if (ess < N / 2.0) {
        ids = Rcpp::IntegerVector(N);
        PutRNGstate();                           // the resampler goes on from the last rnorm
        tavrin_resample(N, w.begin(), N, ids.begin(), method);   // w becomes running sums
        GetRNGstate();
        Rcpp::NumericVector kept(N);
        for (int i = 0; i < N; ++i) kept[i] = moved[ids[i]];   // ids are 0-based
        moved = kept;
        ids = ids + 1;
    }
    return Rcpp::List::create(Rcpp::_["x"] = moved, Rcpp::_["ess"] = ess, Rcpp::_["ids"] = ids);
}
