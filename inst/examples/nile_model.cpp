// The local-level model of the Nile's annual flow, as in ?pmmh's example:
//   x[1] ~ N(1120, 100^2),   x[t] = x[t-1] + N(0, q),   y[t] = x[t] + N(0, r),
// with parameters log_q and log_r, the logs of the two variances.  Each part
// draws what its R twin draws, particle by particle:
//   init        = function(n) rnorm(n, 1120, 100)
//   transition  = function(x, t) x + rnorm(length(x), 0, exp(log_q / 2))
//   log_density = function(y_t, x, t) dnorm(y_t, x, exp(log_r / 2), log = TRUE)
//   log_transition = function(x_next, x, t) dnorm(x_next, x, exp(log_q / 2), log = TRUE)
//   observe     = function(x, t) rnorm(length(x), x, exp(log_r / 2))
// so that under one set.seed() the two give the same filter.  init and
// transition draw from the generator they are given: R's, as above, or with
// particle_filter(..., threads = k) the parallel streams; observe, for
// simulate(), draws from R's.
#include <tavrin_model.h>

#include <cmath>

class Nile {
 public:
  static constexpr int dim = 1;

  explicit Nile(const tavrin::Parameters &p) : sd_q(std::exp(p["log_q"] / 2)), sd_r(std::exp(p["log_r"] / 2)) {}

  template <class G>
  void init(tavrin::Particles x, G &rng) const {
    for (int k = 0; k < x.size(); ++k) x(k) = rng.normal(1120, 100);
  }

  template <class G>
  void transition(tavrin::Particles x, int, G &rng) const {
    for (int k = 0; k < x.size(); ++k) x(k) += rng.normal(0, sd_q);
  }

  // An NA observation says nothing of the state: a log-density of 0.
  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g) const {
    for (int k = 0; k < x.size(); ++k) g[k] = y.is_na() ? 0 : R::dnorm(y, x(k), sd_r, 1);
  }

  // For backward paths: the density of the move from each particle of x to x_next.
  void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int, double *out) const {
    for (int k = 0; k < x.size(); ++k) out[k] = R::dnorm(x_next(0), x(k), sd_q, 1);
  }

  // For simulate(): y[k], an observation of particle k.
  template <class G>
  void observe(tavrin::ConstParticles x, int, double *y, G &rng) const {
    for (int k = 0; k < x.size(); ++k) y[k] = rng.normal(x(k), sd_r);
  }

 private:
  double sd_q, sd_r;
};

TAVRIN_MODEL(Nile)
