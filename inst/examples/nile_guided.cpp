// The local-level model of nile_model.cpp, filtered with its locally
// optimal proposal: given x[t-1] and y[t], the state x[t] is normal,
//   x[t] ~ N(m, v),   v = 1 / (1/q + 1/r),   m = v (x[t-1]/q + y[t]/r),
// so that the log-weight log f - log q of the move, plus the log-density of
// y[t], is the same for every draw from x[t-1].  An NA observation moves
// the particles by the transition, with a log-weight of 0.  Its R twin:
//   proposal = function(x, y_t, t) {
//     if (is.na(y_t)) return(list(x = x + rnorm(length(x), 0, sd_q), log_weight = rep(0, length(x))))
//     m <- v * (x / q + y_t / r)
//     new <- rnorm(length(x), m, sqrt(v))
//     list(x = new, log_weight = dnorm(new, x, sd_q, log = TRUE) - dnorm(new, m, sqrt(v), log = TRUE))
//   }
// with init, transition and log_density those of nile_model.cpp.  The
// filter calls the proposal instead of the transition from t = 2 on.
#include <tavrin_model.h>

#include <cmath>

class NileGuided {
 public:
  static constexpr int dim = 1;

  explicit NileGuided(const tavrin::Parameters &p)
      : q(std::exp(p["log_q"])), r(std::exp(p["log_r"])), sd_q(std::exp(p["log_q"] / 2)),
        sd_r(std::exp(p["log_r"] / 2)), v(1 / (1 / q + 1 / r)), sd_v(std::sqrt(v)) {}

  template <class G>
  void init(tavrin::Particles x, G &rng) const {
    for (int k = 0; k < x.size(); ++k) x(k) = rng.normal(1120, 100);
  }

  template <class G>
  void transition(tavrin::Particles x, int, G &rng) const {
    for (int k = 0; k < x.size(); ++k) x(k) += rng.normal(0, sd_q);
  }

  // x from t - 1 to t in place, given y_t; log_weight[k] = log f - log q.
  template <class G>
  void proposal(tavrin::Particles x, const tavrin::Observation &y, int t, double *log_weight, G &rng) const {
    if (y.is_na()) {
      transition(x, t, rng);
      for (int k = 0; k < x.size(); ++k) log_weight[k] = 0;
      return;
    }
    for (int k = 0; k < x.size(); ++k) {
      const double m = v * (x(k) / q + y / r), moved = rng.normal(m, sd_v);
      log_weight[k] = R::dnorm(moved, x(k), sd_q, 1) - R::dnorm(moved, m, sd_v, 1);
      x(k) = moved;
    }
  }

  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g) const {
    for (int k = 0; k < x.size(); ++k) g[k] = y.is_na() ? 0 : R::dnorm(y, x(k), sd_r, 1);
  }

 private:
  double q, r, sd_q, sd_r, v, sd_v;
};

TAVRIN_MODEL(NileGuided)
