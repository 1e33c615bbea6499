// The bootstrap particle filter of the local-level model
//   x[0] ~ N(a0, P0),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
// with tavrin doing the weights: tavrin_renormalize, tavrin_ess, and
// tavrin_resample when the effective sample size falls below threshold * N.
#include <Rcpp.h>
#include <tavrin_api.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

// log(sum(exp(lw))) without overflow.
double log_sum_exp(const std::vector<double> &lw) {
    double m = *std::max_element(lw.begin(), lw.end());
    double s = 0;
    for (double v : lw) s += std::exp(v - m);
    return m + std::log(s);
}

// The draws from R's generator, each batch in one GetRNGstate/PutRNGstate
// bracket: the resampler makes its own, so .Random.seed must be up to date
// whenever it is called.

// x[0] ~ N(a0, sd^2), particle by particle.
void start(std::vector<double> &x, double a0, double sd) {
    GetRNGstate();
    for (double &v : x) v = R::rnorm(a0, sd);
    PutRNGstate();
}

// x[t] = x[t-1] + N(0, sd^2).
void move(std::vector<double> &x, double sd) {
    GetRNGstate();
    for (double &v : x) v += R::rnorm(0.0, sd);
    PutRNGstate();
}

}  // namespace

// rng = false: the filter brackets its own draws (start() and move()).
// [[Rcpp::export(rng = false)]]
Rcpp::List pf_nile_cpp(Rcpp::NumericVector y, int N, int method, double threshold, double a0,
                       double P0, double q, double r) {
    const int n = y.size();
    std::vector<double> x(N), lw(N, 0.0), W(N), moved(N);
    std::vector<int> ids(N);
    Rcpp::List resampled(n);
    Rcpp::NumericVector ess(n);
    double lz = std::log(static_cast<double>(N));  // log(sum(exp(lw)))
    double loglik = 0;

    start(x, a0, std::sqrt(P0));
    for (int t = 0; t < n; ++t) {
        move(x, std::sqrt(q));
        for (int i = 0; i < N; ++i) lw[i] += R::dnorm(y[t], x[i], std::sqrt(r), true);
        double lz_new = log_sum_exp(lw);
        loglik += lz_new - lz;  // the log of the mean incremental weight
        lz = lz_new;

        W = lw;
        tavrin_renormalize(W.data(), N, 1);
        ess[t] = tavrin_ess(N, W.data());
        if (ess[t] < threshold * N) {
            tavrin_resample(N, W.data(), N, ids.data(), method);
            for (int i = 0; i < N; ++i) moved[i] = x[ids[i]];
            x.swap(moved);
            std::fill(lw.begin(), lw.end(), 0.0);
            lz = std::log(static_cast<double>(N));
            Rcpp::IntegerVector taken(ids.begin(), ids.end());
            resampled[t] = taken + 1;
        } else {
            resampled[t] = Rcpp::IntegerVector(0);
        }
    }
    return Rcpp::List::create(Rcpp::_["loglik"] = loglik, Rcpp::_["ids"] = resampled,
                              Rcpp::_["ess"] = ess);
}
