/*
 * tavrin_model.h: a state-space model written in C++, whose filter runs its
 * whole time loop in compiled code.  cpp_model("model.cpp") compiles a file
 * that includes this header, defines the model as a class and names it with
 * TAVRIN_MODEL(Class):
 *
 *   #include <tavrin_model.h>
 *
 *   class Nile {
 *    public:
 *     static constexpr int dim = 1;                  // components of the state
 *     explicit Nile(const tavrin::Parameters &p)     // from the named theta
 *       : sd_q(std::exp(p["log_q"] / 2)), sd_r(std::exp(p["log_r"] / 2)) {}
 *     void init(tavrin::Particles x) const;          // x(k, j) of the first state
 *     void transition(tavrin::Particles x, int t) const;   // x from t - 1 to t, in place
 *     void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t,
 *                      double *g) const;             // g[k]: log p(y_t | particle k)
 *     // optional, for paths(method = "backward"): out[k], the log-density of
 *     // moving from particle k of x at t - 1 to the one particle x_next at t
 *     void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int t,
 *                         double *out) const;
 *    private:
 *     double sd_q, sd_r;
 *   };
 *   TAVRIN_MODEL(Nile)
 *
 * The particles are a block of n of `dim` components, particle k's
 * component j at x(k, j) (x(k) for the first), laid out as R's n x dim
 * matrix.  Times t count from 1, as in R.  Draw from R's generator with
 * R::norm_rand(), R::unif_rand(), R::rnorm(), ...: the filter holds the
 * generator's state for the whole loop (it gives it back to R around each
 * resampling), so a model that draws what its R twin draws, in the same
 * order (rnorm(n, m, s) in R is n calls of R::rnorm(m, s), particle by
 * particle), gives the same filter under one set.seed().  An error in the
 * model is a C++ exception (Rcpp::stop()), which the filter reports with the
 * part and the time.  Parameters missing from theta are named when the
 * model is built, before any filter runs.
 *
 * The filter itself (tavrin::run_filter) follows particle_filter()'s steps
 * to the operation: the same log-weights, their normalisation by
 * tavrin_renormalize(), the same increment of the log-likelihood, the ESS by
 * tavrin_ess() (exactly n when the weights are all equal), the same rule to
 * resample (tavrin_resample() on the normalised weights), so that the R side
 * makes of what it gives the same "tavrin_filter".
 */
#ifndef TAVRIN_MODEL_H
#define TAVRIN_MODEL_H

#include <Rcpp.h>
#include <tavrin_api.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrin {

// The parameters of a model, by name, from the named numeric vector theta.
class Parameters {
 public:
  explicit Parameters(const Rcpp::NumericVector &theta) : theta_(theta) {
    if (theta_.size() > 0 && !Rf_isNull(theta_.attr("names")))
      names_ = Rcpp::as<std::vector<std::string>>(theta_.attr("names"));
  }
  // theta[name]; a missing name is collected, so that one error names them all.
  double operator[](const std::string &name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
      if (names_[i] == name) return theta_[i];
    missing_.push_back(name);
    return NA_REAL;
  }
  const std::vector<std::string> &missing() const { return missing_; }

 private:
  Rcpp::NumericVector theta_;
  std::vector<std::string> names_;
  mutable std::vector<std::string> missing_;
};

// A block of n particles of d components, column-major (R's n x d matrix).
template <class T>
class Block {
 public:
  Block(T *data, int n, int d) : data_(data), n_(n), d_(d) {}
  T &operator()(int k, int j = 0) const { return data_[k + static_cast<std::size_t>(j) * n_]; }
  int size() const { return n_; }
  int dim() const { return d_; }
  T *data() const { return data_; }

 private:
  T *data_;
  int n_, d_;
};
typedef Block<double> Particles;
typedef Block<const double> ConstParticles;

// The observation at one time: its m numbers (a row of y); as a double, the
// first, for a scalar observation.
class Observation {
 public:
  Observation(const double *v, int m) : v_(v), m_(m) {}
  double operator[](int j) const { return v_[j]; }
  operator double() const { return v_[0]; }
  int size() const { return m_; }
  bool is_na(int j = 0) const { return ISNAN(v_[j]); }

 private:
  const double *v_;
  int m_;
};

namespace detail {

// Model::dim if the class gives it, else 1.
template <class M, class = void>
struct dim_of : std::integral_constant<int, 1> {};
template <class M>
struct dim_of<M, typename std::enable_if<(M::dim > 0)>::type> : std::integral_constant<int, M::dim> {};

// Whether the class gives log_transition(x_next, x, t, out).
template <class M, class = void>
struct has_log_transition : std::false_type {};
template <class M>
struct has_log_transition<M, decltype(std::declval<const M &>().log_transition(
                                          std::declval<ConstParticles>(), std::declval<ConstParticles>(), 0,
                                          static_cast<double *>(nullptr)),
                                      void())> : std::true_type {};

// The model built from theta, or an R error naming what theta lacks.
template <class M>
M build(const Rcpp::NumericVector &theta) {
  Parameters p(theta);
  M model(p);
  if (!p.missing().empty()) {
    std::string names;
    for (std::size_t i = 0; i < p.missing().size(); ++i)
      names += (i ? ", '" : "'") + p.missing()[i] + "'";
    throw std::invalid_argument("theta has no " + names);
  }
  return model;
}

// R's generator held by the code in between: GetRNGstate() when made,
// PutRNGstate() when gone (an exception too gives the state back), and
// handed back around each call of a resampler, which brackets its own.
class Generator {
 public:
  Generator() { GetRNGstate(); }
  ~Generator() { PutRNGstate(); }
  template <class F>
  void lend(F f) {
    PutRNGstate();
    f();
    GetRNGstate();
  }
};

// Particles as R holds them: a vector of n, or an n x d matrix.
inline SEXP as_r(const std::vector<double> &x, int n, int d) {
  if (d == 1) return Rcpp::NumericVector(x.begin(), x.end());
  Rcpp::NumericMatrix out(n, d);
  std::copy(x.begin(), x.end(), out.begin());
  return out;
}

// What stops the filter at time t: the part of the model that failed, and
// what it gave (for the R side's checks) or the message of its exception.
inline Rcpp::List failure(const char *fn, int t, SEXP value, const std::string &message) {
  return Rcpp::List::create(Rcpp::_["fn"] = fn, Rcpp::_["t"] = t, Rcpp::_["value"] = value,
                            Rcpp::_["message"] = message);
}

}  // namespace detail

// The filter of particle_filter() over the T x m observations y, with n
// particles, resampling method code `method` (1-6, resample()'s order) and
// threshold; history: keep the particles, log-weights and parents of every
// time.  Gives the per-time vectors and the final particles for the R side
// to make into a "tavrin_filter", or, if a part of the model failed, the
// element `failed` saying where.
template <class M>
Rcpp::List run_filter(const Rcpp::NumericVector &theta, const Rcpp::NumericMatrix &y, int n, int method,
                      double threshold, bool history) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, nT = y.nrow(), m = y.ncol();
  const std::size_t nd = static_cast<std::size_t>(n) * d;
  const double log_n = std::log(static_cast<double>(n));
  std::vector<double> x(nd), moved(nd), g(n), lw(n), W(n), carried(n), yt(m);
  std::vector<int> ids(n);
  double carried_lz = 0;
  bool have_carried = false, have_parents = false, collapsed = false;
  Rcpp::NumericVector steps(nT, NA_REAL), ess(nT, NA_REAL), past_lz(nT);
  Rcpp::LogicalVector resampled(nT, NA_LOGICAL);
  Rcpp::NumericMatrix x_mean(nT, d), x_sd(nT, d);
  std::fill(x_mean.begin(), x_mean.end(), NA_REAL);
  std::fill(x_sd.begin(), x_sd.end(), NA_REAL);
  Rcpp::List past_x(history ? nT : 0), past_lw(history ? nT : 0), past_parents(history ? nT : 0);
  auto parents_r = [&]() -> SEXP {
    if (!have_parents) return R_NilValue;
    Rcpp::IntegerVector out(n);
    for (int k = 0; k < n; ++k) out[k] = ids[k] + 1;
    return out;
  };
  int last = 0;  // the times weighed

  detail::Generator rng;
  for (int i = 0; i < nT; ++i) {
    const int t = i + 1;
    for (int j = 0; j < m; ++j) yt[j] = y(i, j);
    const Observation obs(yt.data(), m);

    // Move: init at t = 1, transition from then on, in place.
    const char *fn = t == 1 ? "init" : "transition";
    try {
      if (t == 1) model.init(Particles(x.data(), n, d));
      else model.transition(Particles(x.data(), n, d), t);
    } catch (std::exception &e) {
      return Rcpp::List::create(Rcpp::_["failed"] = detail::failure(fn, t, R_NilValue, e.what()));
    }
    for (std::size_t k = 0; k < nd; ++k)
      if (!std::isfinite(x[k]))
        return Rcpp::List::create(Rcpp::_["failed"] = detail::failure(fn, t, detail::as_r(x, n, d), ""));

    // Reweight: the normalised log-weights carried from t - 1, plus g.
    try {
      model.log_density(obs, ConstParticles(x.data(), n, d), t, g.data());
    } catch (std::exception &e) {
      return Rcpp::List::create(Rcpp::_["failed"] = detail::failure("log_density", t, R_NilValue, e.what()));
    }
    for (int k = 0; k < n; ++k)
      if (ISNAN(g[k]) || g[k] == R_PosInf)
        return Rcpp::List::create(Rcpp::_["failed"] = detail::failure(
            "log_density", t, Rcpp::NumericVector(g.begin(), g.end()), ""));
    int top_k = 0;
    for (int k = 0; k < n; ++k) {
      lw[k] = have_carried ? carried[k] - carried_lz + g[k] : g[k];
      if (lw[k] > lw[top_k]) top_k = k;  // the first of the largest, as which.max()
    }
    const double top = lw[top_k];
    double low = lw[0];
    for (int k = 1; k < n; ++k) low = std::min(low, lw[k]);
    last = t;
    if (top == R_NegInf) {  // every weight 0: the filter has collapsed
      collapsed = true;
      steps[i] = R_NegInf;
      carried = lw;
      carried_lz = 0;
      have_carried = true;
      if (history) {
        past_x[i] = detail::as_r(x, n, d);
        past_lw[i] = Rcpp::NumericVector(lw.begin(), lw.end());
        past_parents[i] = parents_r();
      }
      break;
    }
    W = lw;
    tavrin_renormalize(W.data(), n, 1);
    long double total = 0;  // sum(W), as R's sum() adds
    for (int k = 0; k < n; ++k) total += W[k];
    const double lz = top - std::log(W[top_k]) + std::log(static_cast<double>(total));
    const bool equal = top == low;
    const double e = equal ? n : tavrin_ess(n, W.data());

    // Summarise: the increment, the ESS, the weighted mean and sd of each
    // component (summed as R's sum() sums W * x).
    steps[i] = have_carried ? lz : lz - log_n;
    ess[i] = e;
    for (int j = 0; j < d; ++j) {
      const double *xj = x.data() + static_cast<std::size_t>(j) * n;
      long double s = 0;
      for (int k = 0; k < n; ++k) s += W[k] * xj[k];
      const double mj = static_cast<double>(s);
      long double v = 0;
      for (int k = 0; k < n; ++k) {
        const double dev = xj[k] - mj;
        v += W[k] * (dev * dev);
      }
      x_mean(i, j) = mj;
      x_sd(i, j) = std::sqrt(static_cast<double>(v));
    }
    if (history) {
      past_x[i] = detail::as_r(x, n, d);
      past_lw[i] = Rcpp::NumericVector(lw.begin(), lw.end());
      past_lz[i] = lz;
      past_parents[i] = parents_r();
    }

    // Resample when the ESS is below threshold * n; at threshold 1, whenever
    // the weights are not all equal.
    const bool now = !equal && (e < threshold * n || threshold == 1);
    resampled[i] = now;
    if (now) {
      std::fill(ids.begin(), ids.end(), -1);  // a resampler out of memory writes none
      rng.lend([&] { tavrin_resample(n, W.data(), n, ids.data(), method); });
      if (ids[n - 1] < 0)
        return Rcpp::List::create(Rcpp::_["failed"] = detail::failure("resample", t, R_NilValue, "out of memory"));
      for (int j = 0; j < d; ++j)
        for (int k = 0; k < n; ++k)
          moved[k + static_cast<std::size_t>(j) * n] = x[ids[k] + static_cast<std::size_t>(j) * n];
      x.swap(moved);
      have_carried = false;
      have_parents = true;
    } else {
      carried = lw;
      carried_lz = lz;
      have_carried = true;
      have_parents = false;
    }
  }

  Rcpp::NumericVector log_weights(n, -log_n);
  if (have_carried)
    for (int k = 0; k < n; ++k) log_weights[k] = carried[k] - carried_lz;
  Rcpp::List out = Rcpp::List::create(
      Rcpp::_["steps"] = steps, Rcpp::_["ess"] = ess, Rcpp::_["resampled"] = resampled,
      Rcpp::_["mean"] = x_mean, Rcpp::_["sd"] = x_sd, Rcpp::_["particles"] = detail::as_r(x, n, d),
      Rcpp::_["log_weights"] = log_weights, Rcpp::_["last"] = last, Rcpp::_["collapsed"] = collapsed);
  if (history) {
    out["past_x"] = past_x;
    out["past_lw"] = past_lw;
    out["past_lz"] = past_lz;
    out["past_parents"] = past_parents;
    out["parents"] = collapsed ? R_NilValue : parents_r();
  }
  return out;
}

// The parts one by one, for R functions of the model value: init(n),
// transition(x, t) and log_density(y_t, x, t) as the R model's.
template <class M>
SEXP init_r(const Rcpp::NumericVector &theta, int n) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value;
  std::vector<double> x(static_cast<std::size_t>(n) * d);
  model.init(Particles(x.data(), n, d));
  return detail::as_r(x, n, d);
}

template <class M>
SEXP transition_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &x0, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x0.size() / d;
  std::vector<double> x(x0.begin(), x0.end());
  model.transition(Particles(x.data(), n, d), t);
  return detail::as_r(x, n, d);
}

template <class M>
Rcpp::NumericVector log_density_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &y_t,
                                  const Rcpp::NumericVector &x, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x.size() / d;
  Rcpp::NumericVector g(n);
  model.log_density(Observation(y_t.begin(), y_t.size()), ConstParticles(x.begin(), n, d), t, g.begin());
  return g;
}

// log_transition(x_next, x, t) as paths() calls it: the log-density of
// moving to the one particle x_next at t from each of the particles x.
template <class M>
Rcpp::NumericVector log_transition_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &x_next,
                                     const Rcpp::NumericVector &x, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x.size() / d;
  Rcpp::NumericVector out(n);
  if constexpr (detail::has_log_transition<M>::value)
    model.log_transition(ConstParticles(x_next.begin(), 1, d), ConstParticles(x.begin(), n, d), t, out.begin());
  else
    throw std::logic_error("the model has no log_transition");
  return out;
}

// The parts with parameters per particle, as mif() gives them: theta an
// n x p matrix of named columns, particle k's parameters its row k.  Each
// particle is moved and weighed by the model built from its own row, one
// particle after the other, so that it draws what an R model written for
// vectors of parameters draws (rnorm(n, 0, s) with s a vector of n is n
// calls of R::rnorm(0, s[k]), in the particles' order).
namespace detail {

// The model of each row of theta in turn: a Parameters over one named row,
// whose values are those of the row asked for last.
template <class M>
class EachRow {
 public:
  explicit EachRow(const Rcpp::NumericMatrix &theta)
      : theta_(theta), row_(theta.ncol()) {
    row_.attr("names") = Rcpp::colnames(theta);
  }
  M operator()(int k) {
    for (int j = 0; j < theta_.ncol(); ++j) row_[j] = theta_(k, j);
    return build<M>(row_);
  }

 private:
  Rcpp::NumericMatrix theta_;
  Rcpp::NumericVector row_;
};

// Particle k of the n x d block x, into and out of one of a single particle.
inline void take(const double *x, int n, int d, int k, double *one) {
  for (int j = 0; j < d; ++j) one[j] = x[k + static_cast<std::size_t>(j) * n];
}
inline void put(const double *one, int n, int d, int k, double *x) {
  for (int j = 0; j < d; ++j) x[k + static_cast<std::size_t>(j) * n] = one[j];
}

}  // namespace detail

template <class M>
SEXP init_each_r(const Rcpp::NumericMatrix &theta, int n) {
  const int d = detail::dim_of<M>::value;
  if (theta.nrow() != n) throw std::invalid_argument("theta has not a row per particle");
  detail::EachRow<M> each(theta);
  std::vector<double> x(static_cast<std::size_t>(n) * d), one(d);
  for (int k = 0; k < n; ++k) {
    each(k).init(Particles(one.data(), 1, d));
    detail::put(one.data(), n, d, k, x.data());
  }
  return detail::as_r(x, n, d);
}

template <class M>
SEXP transition_each_r(const Rcpp::NumericMatrix &theta, const Rcpp::NumericVector &x0, int t) {
  const int d = detail::dim_of<M>::value, n = x0.size() / d;
  if (theta.nrow() != n) throw std::invalid_argument("theta has not a row per particle");
  detail::EachRow<M> each(theta);
  std::vector<double> x(x0.begin(), x0.end()), one(d);
  for (int k = 0; k < n; ++k) {
    detail::take(x.data(), n, d, k, one.data());
    each(k).transition(Particles(one.data(), 1, d), t);
    detail::put(one.data(), n, d, k, x.data());
  }
  return detail::as_r(x, n, d);
}

template <class M>
Rcpp::NumericVector log_density_each_r(const Rcpp::NumericMatrix &theta, const Rcpp::NumericVector &y_t,
                                       const Rcpp::NumericVector &x, int t) {
  const int d = detail::dim_of<M>::value, n = x.size() / d;
  if (theta.nrow() != n) throw std::invalid_argument("theta has not a row per particle");
  detail::EachRow<M> each(theta);
  const Observation obs(y_t.begin(), y_t.size());
  std::vector<double> one(d);
  Rcpp::NumericVector g(n);
  for (int k = 0; k < n; ++k) {
    detail::take(x.begin(), n, d, k, one.data());
    each(k).log_density(obs, ConstParticles(one.data(), 1, d), t, &g[k]);
  }
  return g;
}

// The model's dimension and whether it has a log_transition, once theta has
// built it (an error naming what theta lacks, else).
template <class M>
Rcpp::IntegerVector check_r(const Rcpp::NumericVector &theta) {
  detail::build<M>(theta);
  return Rcpp::IntegerVector::create(detail::dim_of<M>::value, detail::has_log_transition<M>::value);
}

}  // namespace tavrin

// Names the model class of the file for cpp_model().
#define TAVRIN_MODEL(Class) typedef Class tavrin_model_class;

#endif /* TAVRIN_MODEL_H */
