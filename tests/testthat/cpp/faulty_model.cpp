// test-cpp-pgibbs.R's model: the local linear trend of
// inst/examples/trend_model.cpp with the density of its move, and faults
// that theta switches on: `part` (1 init, 2 transition, 3 log_density, 4
// log_transition) fails at time `at` (0: none), by `how`: 1 a throw, 2 a
// NaN, 3 -Inf for every particle.  Its R twin is faulty_twin() there.
#include <tavrin_model.h>
#include <cmath>
#include <limits>
#include <stdexcept>
class Faulty {
 public:
  static constexpr int dim = 2;
  explicit Faulty(const tavrin::Parameters &p)
      : sd_q(std::exp(p["log_q"] / 2)), sd_s(std::exp(p["log_s"] / 2)), sd_r(std::exp(p["log_r"] / 2)),
        part(p["part"]), at(p["at"]), how(p["how"]) {}
  template <class G>
  void init(tavrin::Particles x, G &rng) const {
    if (fails(1, 1)) throw std::runtime_error("no start");
    for (int k = 0; k < x.size(); ++k) {
      x(k, 0) = rng.normal(1120, 100);
      x(k, 1) = rng.normal(0, 10);
    }
  }
  template <class G>
  void transition(tavrin::Particles x, int t, G &rng) const {
    if (fails(2, t)) throw std::runtime_error("the walk broke");
    for (int k = 0; k < x.size(); ++k) {
      x(k, 0) = x(k, 0) + x(k, 1) + rng.normal(0, sd_q);
      x(k, 1) += rng.normal(0, sd_s);
    }
  }
  void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t, double *g) const {
    if (fails(3, t) && how == 1) throw std::domain_error("no density");
    for (int k = 0; k < x.size(); ++k) g[k] = R::dnorm(y, x(k, 0), sd_r, 1);
    if (fails(3, t)) fill(g, x.size());
  }
  void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int t, double *out) const {
    if (fails(4, t) && how == 1) throw std::out_of_range("no way back");
    for (int k = 0; k < x.size(); ++k)
      out[k] = R::dnorm(x_next(0, 0), x(k, 0) + x(k, 1), sd_q, 1) + R::dnorm(x_next(0, 1), x(k, 1), sd_s, 1);
    if (fails(4, t)) fill(out, x.size());
  }
 private:
  bool fails(int p, int t) const { return part == p && at == t; }
  void fill(double *v, int n) const {
    if (how == 2) v[n - 1] = std::numeric_limits<double>::quiet_NaN();
    else for (int k = 0; k < n; ++k) v[k] = -std::numeric_limits<double>::infinity();
  }
  double sd_q, sd_s, sd_r, part, at, how;
};
TAVRIN_MODEL(Faulty)
