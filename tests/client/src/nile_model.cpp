// The Nile's local-level model as a C++ class of tavrin_model.h, compiled
// in this package (LinkingTo: tavrin) rather than by tavrin::cpp_model():
//   x[1] ~ N(1120, 100^2),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
// with parameters log_q and log_r, the logs of the two variances; the class
// of tavrin's example nile_model.cpp, drawing what its R twin draws.  The
// functions below are its parts for R, which nile_model() (R/nile_model.R)
// makes into the family that tavrin's particle_filter() runs.
#include <tavrin_model.h>

#include <cmath>

namespace {

class Nile {
 public:
  static constexpr int dim = 1;

  explicit Nile(const tavrin::Parameters &p) : sd_q(std::exp(p["log_q"] / 2)), sd_r(std::exp(p["log_r"] / 2)) {}

  void init(tavrin::Particles x) const {
    for (int k = 0; k < x.size(); ++k) x(k) = R::rnorm(1120, 100);
  }

  void transition(tavrin::Particles x, int) const {
    for (int k = 0; k < x.size(); ++k) x(k) += R::rnorm(0, sd_q);
  }

  // An NA observation says nothing of the state: a log-density of 0.
  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g) const {
    for (int k = 0; k < x.size(); ++k) g[k] = y.is_na() ? 0 : R::dnorm(y, x(k), sd_r, 1);
  }

  void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int, double *out) const {
    for (int k = 0; k < x.size(); ++k) out[k] = R::dnorm(x_next(0), x(k), sd_q, 1);
  }

 private:
  double sd_q, sd_r;
};

}  // namespace

// The filter holds R's generator itself (rng = false); the parts one by one
// draw inside Rcpp's bracket.
// [[Rcpp::export(rng = false)]]
Rcpp::List nile_run(Rcpp::NumericVector theta, Rcpp::NumericMatrix y, int n, int method, double threshold,
                    bool history, int threads) {
  return tavrin::run_filter<Nile>(theta, y, n, method, threshold, history, threads);
}

// [[Rcpp::export]]
SEXP nile_init(Rcpp::NumericVector theta, int n) { return tavrin::init_r<Nile>(theta, n); }

// [[Rcpp::export]]
SEXP nile_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x, int t) {
  return tavrin::transition_r<Nile>(theta, x, t);
}

// [[Rcpp::export]]
Rcpp::NumericVector nile_log_density(Rcpp::NumericVector theta, Rcpp::NumericVector y_t, Rcpp::NumericVector x,
                                     int t) {
  return tavrin::log_density_r<Nile>(theta, y_t, x, t);
}

// [[Rcpp::export]]
Rcpp::NumericVector nile_log_transition(Rcpp::NumericVector theta, Rcpp::NumericVector x_next,
                                        Rcpp::NumericVector x, int t) {
  return tavrin::log_transition_r<Nile>(theta, x_next, x, t);
}

// An iteration of tavrin::mif() in this package's code; it holds R's
// generator itself.
// [[Rcpp::export(rng = false)]]
Rcpp::List nile_mif(Rcpp::List z, Rcpp::NumericMatrix y, int method, Rcpp::NumericVector sd, Rcpp::NumericVector lower,
                    Rcpp::NumericVector upper, Rcpp::IntegerVector first, Rcpp::IntegerVector later,
                    Rcpp::IntegerVector seed, int threads) {
  return tavrin::mif_r<Nile>(z, y, method, sd, lower, upper, first, later, seed, threads);
}

// The conditional filter of tavrin::pgibbs() in this package's code; it
// holds R's generator itself.
// [[Rcpp::export(rng = false)]]
Rcpp::List nile_conditional(Rcpp::NumericVector theta, Rcpp::NumericMatrix y, int n, Rcpp::NumericVector reference,
                            bool ancestors, int threads) {
  return tavrin::conditional_r<Nile>(theta, y, n, reference, ancestors, threads);
}

// [[Rcpp::export(rng = false)]]
Rcpp::IntegerVector nile_check(Rcpp::NumericVector theta) { return tavrin::check_r<Nile>(theta); }
