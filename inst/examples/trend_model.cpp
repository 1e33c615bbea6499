// A local linear trend: a state of two components, the level and its slope,
//   level[t] = level[t-1] + slope[t-1] + N(0, exp(log_q)),
//   slope[t] = slope[t-1] + N(0, exp(log_s)),   y[t] = level[t] + N(0, exp(log_r)),
// from level[1] ~ N(1120, 100^2) and slope[1] ~ N(0, 10^2).  Each part
// draws particle by particle, a particle's level and then its slope, as its
// R twin draws them (rnorm() of 2 n means and sds, taken in turn):
//   init        = function(n) matrix(rnorm(2 * n, c(1120, 0), c(100, 10)), n, 2, byrow = TRUE)
//   transition  = function(x, t) {
//     z <- matrix(rnorm(2 * nrow(x), 0, rbind(sd_q, sd_s)), nrow(x), 2, byrow = TRUE)
//     cbind(x[, 1] + x[, 2] + z[, 1], x[, 2] + z[, 2])
//   }
//   log_density = function(y_t, x, t) dnorm(y_t, x[, 1], sd_r, log = TRUE)
//   observe     = function(x, t) rnorm(nrow(x), x[, 1], sd_r)
// so that the twin, with sd_q, sd_s and sd_r numbers or vectors of one per
// particle (as mif() gives them), draws what the class draws: the class
// called on the whole population, or, with parameters per particle, on one
// particle after another.  init and transition draw from the generator they
// are given: R's, or with particle_filter(..., threads = k) the parallel
// streams; observe, for simulate(), draws from R's.
#include <tavrin_model.h>

#include <cmath>

class Trend {
 public:
  static constexpr int dim = 2;  // x(k, 0): the level, x(k, 1): the slope

  explicit Trend(const tavrin::Parameters &p)
      : sd_q(std::exp(p["log_q"] / 2)), sd_s(std::exp(p["log_s"] / 2)), sd_r(std::exp(p["log_r"] / 2)) {}

  template <class G>
  void init(tavrin::Particles x, G &rng) const {
    for (int k = 0; k < x.size(); ++k) {
      x(k, 0) = rng.normal(1120, 100);
      x(k, 1) = rng.normal(0, 10);
    }
  }

  // The level moves by the slope of t - 1, before the slope moves.
  template <class G>
  void transition(tavrin::Particles x, int, G &rng) const {
    for (int k = 0; k < x.size(); ++k) {
      x(k, 0) = x(k, 0) + x(k, 1) + rng.normal(0, sd_q);
      x(k, 1) += rng.normal(0, sd_s);
    }
  }

  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g) const {
    for (int k = 0; k < x.size(); ++k) g[k] = y.is_na() ? 0 : R::dnorm(y, x(k, 0), sd_r, 1);
  }

  // For simulate(): y[k], an observation of the level of particle k (one
  // component, obs_dim = 1; a class of m writes an n x m block, y[k + j * n]).
  template <class G>
  void observe(tavrin::ConstParticles x, int, double *y, G &rng) const {
    for (int k = 0; k < x.size(); ++k) y[k] = rng.normal(x(k, 0), sd_r);
  }

 private:
  double sd_q, sd_s, sd_r;
};

TAVRIN_MODEL(Trend)
