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
 *     static constexpr int dim = 1;                  // components of the state, 1 or more
 *     explicit Nile(const tavrin::Parameters &p)     // from the named theta
 *       : sd_q(std::exp(p["log_q"] / 2)), sd_r(std::exp(p["log_r"] / 2)) {}
 *     template <class G>                             // x(k, j) of the first state,
 *     void init(tavrin::Particles x, G &rng) const;  // drawn from rng (see Draws)
 *     template <class G>                             // x from t - 1 to t, in place
 *     void transition(tavrin::Particles x, int t, G &rng) const;
 *     void log_density(const tavrin::Observation &y, tavrin::ConstParticles x, int t,
 *                      double *g) const;             // g[k]: log p(y_t | particle k)
 *     // optional, for paths(method = "backward"): out[k], the log-density of
 *     // moving from particle k of x at t - 1 to the one particle x_next at t
 *     void log_transition(tavrin::ConstParticles x_next, tavrin::ConstParticles x, int t,
 *                         double *out) const;
 *     // optional, for simulate(): y[k + j * n], component j of an observation
 *     // of particle k at t, drawn from rng (R's generator); an observation has
 *     // `static constexpr int obs_dim` components, 1 if the class gives none
 *     template <class G>
 *     void observe(tavrin::ConstParticles x, int t, double *y, G &rng) const;
 *     // optional, for a guided filter: x from t - 1 to t in place, given y_t,
 *     // instead of transition from t = 2 on; log_weight[k] = log f - log q
 *     // of particle k's move (transition density f, the proposal's q)
 *     template <class G>
 *     void proposal(tavrin::Particles x, const tavrin::Observation &y, int t,
 *                   double *log_weight, G &rng) const;
 *    private:
 *     double sd_q, sd_r;
 *   };
 *   TAVRIN_MODEL(Nile)
 *
 * The particles are a block of n of `dim` components, particle k's
 * component j at x(k, j) (x(k) for the first), laid out as R's n x dim
 * matrix (x.data() + j * x.stride() is component j).  Times t count from
 * 1, as in R.
 *
 * Draws.  init and transition may take the generator to draw from as a last
 * argument, a template, so that one source serves both of the filter's
 * generators:
 *
 *     template <class G> void init(tavrin::Particles x, G &rng) const;
 *     template <class G> void transition(tavrin::Particles x, int t, G &rng) const;
 *
 * and a proposal, if any, takes one so (it goes with the transition, on R's
 * generator or per block on the streams); observe, which only simulate()
 * calls, is given R's generator.
 *
 * drawing with rng.normal(mean, sd), rng.norm() (standard normal),
 * rng.unif() (in (0, 1)), rng.unif(a, b), rng.exp() (standard exponential)
 * and rng.exp(rate).  particle_filter() without `threads` gives them
 * tavrin::RGenerator: the draws of R's generator, one at a time, as R's
 * rnorm(), runif() and rexp() draw them (rnorm(n, m, s) in R is n calls of
 * rng.normal(m, s), particle by particle), so that a model that draws what
 * its R twin draws, in the same order, gives the same filter under one
 * set.seed(); the filter holds R's generator for the whole loop (it gives
 * it back around each resampling).  With `threads = k` the particles go in
 * blocks of tavrin::block_size, each moved and weighed on its own
 * tavrin::Stream (xoshiro256+, jumped once a block), on k threads, the same
 * filter for every k: a part
 * is then called on a block of the particles (x.size() of them, at most
 * block_size), in a thread that is not R's, and must draw from rng alone,
 * treat its particles one by one and call nothing of R but the pure
 * functions of Rmath (R::dnorm(), ...), which keep no state.  A model whose
 * init and transition take no generator (and draw with R::rnorm() or
 * R::unif_rand() directly) runs on R's generator only.
 *
 * Parameters per particle.  mif() gives each particle parameters of its
 * own: an iteration (tavrin::mif_r) builds a model of each particle at
 * each time, calling the class's constructor with a Parameters whose
 * values are the particle's, found by their column (no search of names
 * after the first particle), and moves and weighs each particle with its
 * own model, as a block of one.  The class needs nothing more; its
 * constructor, called n times a time, should ask for its parameters and
 * do little else, and touch nothing of R (with threads it runs in worker
 * threads, as the parts do).
 *
 * Covariates.  A class that reads covariates (particle_filter(covariates = ),
 * pmmh(), mif(), pgibbs()) has a constructor from the parameters and the covariates,
 * which it may have beside the one from the parameters alone:
 *
 *     Model(const tavrin::Parameters &p, const tavrin::Covariates &c)
 *       : sd_q(std::exp(p["log_q"] / 2)), temp(c.index("temp")), cov(c) {}
 *     template <class G> void transition(tavrin::Particles x, int t, G &rng) const {
 *       const double push = cov.at(t)[temp];  // the covariate at time t
 *       ...
 *     }
 *     tavrin::Covariates cov;  // a view: valid while the filter runs
 *     int temp;
 *
 * c.at(t) is the row of time t, the values an R model's parts are given as
 * covar at t (init's at t = 1), indexed by the column that c.index(name)
 * found once, in the constructor (or by name, a search of the names at
 * each call).  A name the covariates lack is an error when the filter
 * builds the model.  The view is read-only, read by every thread's blocks
 * at once.  The class's R functions take no covariates (a filter with
 * record, observations as a list, or paths(method = "backward") call its
 * parts through them): a part that reads c.at(t) there, or in a filter
 * given none, fails with an error that says so.
 *
 * An error in the model is a C++ exception (Rcpp::stop(), any
 * std::exception, or anything else thrown, which a part in a worker thread
 * may throw too), which the filter reports with the part and the time, the
 * same on R's generator, on threads and from the parts' R functions; a
 * std::bad_alloc as memory that ran out.  Parameters missing from theta are
 * named when the model is built, before any filter runs; a dim (or obs_dim)
 * below 1 does not compile.  Memory that runs out in the filter itself
 * stops it with an error that says so, after everything it held is freed.
 *
 * The filter itself (tavrin::run_filter) follows particle_filter()'s steps
 * to the operation: the same log-weights (with a proposal, its log_weight
 * added to the log-density before the carried weights are), their normalisation by
 * tavrin_renormalize(), the same increment of the log-likelihood, the ESS by
 * tavrin_ess() (exactly n when the weights are all equal), the same rule to
 * resample (tavrin_resample() on the normalised weights), so that the R side
 * makes of what it gives the same "tavrin_filter".  With threads, the
 * weights and the summaries are the blocks' sums pooled in their order
 * (equal to rounding to the population's), and the resampling the same.
 */
#ifndef TAVRIN_MODEL_H
#define TAVRIN_MODEL_H

#include <Rcpp.h>
#include <tavrin_api.h>
#include <tavrin_pool.h>
#include <xoshiro.h>  // dqrng's xoshiro256+ and xoroshiro128+
#include <convert_seed.h>
#include <boost/random/normal_distribution.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <optional>
#include <vector>

// The random walk of IF2's parameters on R's generator path: dqrng's
// Xoroshiro128+ seeded as dqrng::dqset.seed(seed) seeds it, and its normals
// those of dqrng::dqrnorm(): boost's ziggurat, taking its uniform and its
// bucket from one 64-bit draw as dqrng has it do (the high bits, for the
// weak low bits of the "+" scrambler), so that the walk is the R loop's.
namespace tavrin {
namespace detail {
class Walk {
 public:
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  explicit Walk(const int *seed) { gen_.seed(dqrng::convert_seed<std::uint64_t>(seed, 2)); }
  result_type operator()() { return gen_(); }
  double norm() { return normal_(*this); }

 private:
  dqrng::xoroshiro128plus gen_;
  boost::random::normal_distribution<double> normal_{0.0, 1.0};
};

// The 64-bit draws of a stream's xoshiro256+, for boost's ziggurat.
struct StreamBits {
  using result_type = std::uint64_t;
  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return UINT64_MAX; }
  result_type operator()() { return g(); }
  dqrng::xoshiro256plus &g;
};
}  // namespace detail
}  // namespace tavrin

namespace boost {
namespace random {
namespace detail {
template <>
inline std::pair<double, int> generate_int_float_pair<double, 8, tavrin::detail::Walk>(tavrin::detail::Walk &eng) {
  const std::uint64_t x = eng();
  return std::make_pair((x >> 11) * (1. / (std::uint64_t(1) << 53)), static_cast<int>((x >> 3) & 0xFF));
}
template <>
inline std::pair<double, int> generate_int_float_pair<double, 8, tavrin::detail::StreamBits>(
    tavrin::detail::StreamBits &eng) {
  const std::uint64_t x = eng();
  return std::make_pair((x >> 11) * (1. / (std::uint64_t(1) << 53)), static_cast<int>((x >> 3) & 0xFF));
}
}  // namespace detail
}  // namespace random
}  // namespace boost

namespace tavrin {

// The parameters of a model, by name: from the named numeric vector theta,
// or, with a value per particle, from p columns of n values each (column j
// of particle k at data[k + j * n]), pointed at one particle by row(k).  A
// class's constructor asks for its parameters in one order, particle after
// particle: the columns it named for the first are tried first for the
// next, so that a swarm of particles costs no search of names.  It holds
// nothing of R in columns, so that worker threads may build models from it.
class Parameters {
 public:
  explicit Parameters(const Rcpp::NumericVector &theta)
      : own_(theta.begin(), theta.end()), data_(own_.data()), stride_(1) {
    if (theta.size() > 0 && !Rf_isNull(theta.attr("names")))
      own_names_ = Rcpp::as<std::vector<std::string>>(theta.attr("names"));
    names_ = &own_names_;
  }
  Parameters(const std::vector<std::string> &names, const double *columns, int n)
      : names_(&names), data_(columns), stride_(n) {}
  Parameters(const Parameters &) = delete;
  Parameters &operator=(const Parameters &) = delete;

  void row(int k) {
    k_ = k;
    next_ = 0;
  }
  // theta[name]; a missing name is collected, so that one error names them
  // all.  A literal name is compared as it is, with no std::string made of
  // it: the compare is most of what a model of one particle costs to build.
  double operator[](const char *name) const {
    const std::vector<std::string> &names = *names_;
    if (next_ < order_.size() && same(names[order_[next_]], name)) return value(order_[next_++]);
    for (std::size_t i = 0; i < names.size(); ++i)
      if (same(names[i], name)) {
        if (next_ == order_.size()) {
          order_.push_back(i);
          ++next_;
        }
        return value(i);
      }
    missing_.push_back(name);
    return NA_REAL;
  }
  double operator[](const std::string &name) const { return (*this)[name.c_str()]; }
  const std::vector<std::string> &missing() const { return missing_; }

 private:
  // Whether a is the string b, read no further than its end.
  static bool same(const std::string &a, const char *b) {
    const std::size_t n = a.size();
    const char *c = a.data();
    for (std::size_t i = 0; i < n; ++i)
      if (c[i] != b[i] || b[i] == '\0') return false;
    return b[n] == '\0';
  }
  double value(std::size_t j) const { return data_[k_ + j * stride_]; }
  std::vector<double> own_;
  std::vector<std::string> own_names_;
  const std::vector<std::string> *names_;
  const double *data_;
  std::size_t stride_;
  std::size_t k_ = 0;
  mutable std::size_t next_ = 0;
  mutable std::vector<std::size_t> order_;
  mutable std::vector<std::string> missing_;
};

// A block of n particles of d components, column-major: component j of
// particle k at data[k + j * stride], the stride n for the whole population
// (R's n x d matrix), the population's for a block of it.
template <class T>
class Block {
 public:
  Block(T *data, int n, int d, int stride = 0) : data_(data), n_(n), d_(d), stride_(stride > 0 ? stride : n) {}
  T &operator()(int k, int j = 0) const { return data_[k + static_cast<std::size_t>(j) * stride_]; }
  int size() const { return n_; }
  int dim() const { return d_; }
  int stride() const { return stride_; }
  T *data() const { return data_; }

 private:
  T *data_;
  int n_, d_, stride_;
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

// The covariates of a filter: their names and a row of values per time,
// covariate j at time t in values[(t - 1) + j * times] (R's times x p
// matrix).  A view of what the caller holds for the filter's length; made
// with no values, for the parts' R functions and a filter given none, its
// rows cannot be read.
class Covariates {
 public:
  class Row {
   public:
    Row(const Covariates &c, const double *v) : c_(&c), v_(v) {}
    double operator[](int j) const { return v_[static_cast<std::size_t>(j) * c_->times_]; }
    double operator[](const char *name) const { return (*this)[c_->index(name)]; }
    double operator[](const std::string &name) const { return (*this)[name.c_str()]; }
    int size() const { return c_->size(); }

   private:
    const Covariates *c_;
    const double *v_;
  };
  Covariates() = default;
  Covariates(const std::vector<std::string> &names, const double *values, int times)
      : names_(&names), values_(values), times_(times) {}
  int size() const { return names_ ? static_cast<int>(names_->size()) : 0; }
  int times() const { return times_; }
  bool given() const { return values_ != nullptr; }
  // The column of `name`, -1 where none are given (a row cannot be read
  // then); a name the covariates given lack throws, naming those they have.
  int index(const char *name) const {
    if (!given()) return -1;
    for (int j = 0; j < size(); ++j)
      if ((*names_)[j] == name) return j;
    std::string have;
    for (int j = 0; j < size(); ++j) have += (j ? ", '" : "'") + (*names_)[j] + "'";
    throw std::invalid_argument(std::string("the covariates have no '") + name + "' (they have " + have + ")");
  }
  int index(const std::string &name) const { return index(name.c_str()); }
  Row at(int t) const {
    if (!given())
      throw std::logic_error("the model reads covariates, and none reach it here: a class's parts get them in the "
                             "compiled loops of particle_filter(), pmmh(), mif() and pgibbs() only, not through its "
                             "R functions");
    if (t < 1 || t > times_) throw std::out_of_range("the covariates have no row at t = " + std::to_string(t));
    return Row(*this, values_ + (t - 1));
  }

 private:
  const std::vector<std::string> *names_ = nullptr;
  const double *values_ = nullptr;
  int times_ = 0;
};

// R's generator, for the parts that take one: each draw is the one R's
// rnorm(1, mean, sd), rnorm(1), runif(1), runif(1, a, b), rexp(1) and
// rexp(1, rate) would draw.
class RGenerator {
 public:
  double normal(double mean, double sd) { return R::rnorm(mean, sd); }
  double norm() { return norm_rand(); }
  double unif() { return unif_rand(); }
  double unif(double a, double b) { return R::runif(a, b); }
  double exp() { return exp_rand(); }
  double exp(double rate) { return R::rexp(1 / rate); }
};

// One of the parallel streams of a filter with threads: a xoshiro256+
// generator, its uniforms of 52 bits in (0, 1), its normals by boost's
// ziggurat (one 64-bit draw a normal, as a rule: a third of the cost of a
// polar method's pair of uniforms and logarithm).  Nothing of R: it runs
// in worker threads.
class Stream {
 public:
  explicit Stream(const dqrng::xoshiro256plus &g) : g_(g) {}
  double unif() { return (static_cast<double>(g_() >> 12) + 0.5) * 0x1.0p-52; }
  double unif(double a, double b) { return a == b ? a : a + (b - a) * unif(); }
  double norm() {
    detail::StreamBits bits{g_};
    return normal_(bits);
  }
  // NaN for a NaN mean or a negative or infinite sd, the mean for an sd of 0
  // or an infinite mean, as R's rnorm().
  double normal(double mean, double sd) {
    if (std::isnan(mean) || !std::isfinite(sd) || sd < 0) return std::numeric_limits<double>::quiet_NaN();
    if (sd == 0 || !std::isfinite(mean)) return mean;
    return mean + sd * norm();
  }
  double exp() { return -std::log(unif()); }
  double exp(double rate) { return exp() / rate; }

 private:
  dqrng::xoshiro256plus g_;
  boost::random::normal_distribution<double> normal_{0.0, 1.0};
};

// The particles of a filter with threads go in blocks of this many, each on
// a stream of its own, whatever the number of threads.
constexpr int block_size = 256;

namespace detail {

// Whether init(x, rng) and transition(x, t, rng) take a generator G.
template <class M, class G, class = void>
struct init_draws : std::false_type {};
template <class M, class G>
struct init_draws<M, G, decltype(std::declval<const M &>().init(std::declval<Particles>(), std::declval<G &>()),
                                 void())> : std::true_type {};
template <class M, class G, class = void>
struct transition_draws : std::false_type {};
template <class M, class G>
struct transition_draws<M, G, decltype(std::declval<const M &>().transition(std::declval<Particles>(), 0,
                                                                            std::declval<G &>()),
                                       void())> : std::true_type {};
// Whether proposal(x, y, t, log_weight, rng) takes a generator G; a class
// has a proposal if it takes R's.
template <class M, class G, class = void>
struct proposal_draws : std::false_type {};
template <class M, class G>
struct proposal_draws<M, G, decltype(std::declval<const M &>().proposal(
                                         std::declval<Particles>(), std::declval<const Observation &>(), 0,
                                         static_cast<double *>(nullptr), std::declval<G &>()),
                                     void())> : std::true_type {};
template <class M>
using has_proposal = proposal_draws<M, RGenerator>;
// Whether the class names a proposal at all, as a function or a template of
// one generator: one that has_proposal misses has another signature, which
// the filter would pass over for the transition.
template <class M, class = void>
struct names_proposal : std::false_type {};
template <class M>
struct names_proposal<M, std::void_t<decltype(&M::proposal)>> : std::true_type {};
template <class M>
struct names_proposal<M, std::void_t<decltype(&M::template proposal<RGenerator>)>> : std::true_type {};
// Whether the model runs on the parallel streams: its init, its transition
// and its proposal, if any, take one.
template <class M>
struct on_streams
    : std::integral_constant<bool, init_draws<M, Stream>::value && transition_draws<M, Stream>::value &&
                                       (!has_proposal<M>::value || proposal_draws<M, Stream>::value)> {};

// Whether observe(x, t, y, rng) draws observations, from R's generator.
template <class M, class = void>
struct has_observe : std::false_type {};
template <class M>
struct has_observe<M, decltype(std::declval<const M &>().observe(std::declval<ConstParticles>(), 0,
                                                                 static_cast<double *>(nullptr),
                                                                 std::declval<RGenerator &>()),
                               void())> : std::true_type {};

// init, transition and proposal drawing from G: R's generator, or a block's
// stream for a class whose parts take one.
template <class M, class G>
void init_with(const M &model, Particles x, G &rng) {
  if constexpr (init_draws<M, G>::value) model.init(x, rng);
  else if constexpr (std::is_same<G, RGenerator>::value) model.init(x);
  else throw std::logic_error("the model's init takes no generator");
}
template <class M, class G>
void transition_with(const M &model, Particles x, int t, G &rng) {
  if constexpr (transition_draws<M, G>::value) model.transition(x, t, rng);
  else if constexpr (std::is_same<G, RGenerator>::value) model.transition(x, t);
  else throw std::logic_error("the model's transition takes no generator");
}
template <class M, class G>
void proposal_with(const M &model, Particles x, const Observation &y, int t, double *log_weight, G &rng) {
  if constexpr (proposal_draws<M, G>::value) model.proposal(x, y, t, log_weight, rng);
  else throw std::logic_error("the model has no proposal");
}

// A class's dim or obs_dim D, which must be 1 or more.  Below 1 there are
// no particles to hold: the compiler stops, with errors that name the
// class and D (an incomplete type, dim_below_1<Class, 0>).
template <class M, int D>
struct dim_below_1;
template <class M, int D>
struct obs_dim_below_1;
template <class M, int D>
struct checked_dim : std::conditional_t<(D > 0), std::integral_constant<int, D>, dim_below_1<M, D>> {
  static_assert(D > 0, "a model class's dim, the components of its state, must be 1 or more");
};
template <class M, int D>
struct checked_obs_dim : std::conditional_t<(D > 0), std::integral_constant<int, D>, obs_dim_below_1<M, D>> {
  static_assert(D > 0, "a model class's obs_dim, the components of its observations, must be 1 or more");
};

// Model::dim if the class gives it, else 1.
template <class M, class = void>
struct dim_of : std::integral_constant<int, 1> {};
template <class M>
struct dim_of<M, std::void_t<decltype(M::dim)>> : checked_dim<M, M::dim> {};

// Model::obs_dim, the components of an observation observe() draws, if
// the class gives it, else 1.
template <class M, class = void>
struct obs_dim_of : std::integral_constant<int, 1> {};
template <class M>
struct obs_dim_of<M, std::void_t<decltype(M::obs_dim)>> : checked_obs_dim<M, M::obs_dim> {};

// Whether the class gives log_transition(x_next, x, t, out).
template <class M, class = void>
struct has_log_transition : std::false_type {};
template <class M>
struct has_log_transition<M, decltype(std::declval<const M &>().log_transition(
                                          std::declval<ConstParticles>(), std::declval<ConstParticles>(), 0,
                                          static_cast<double *>(nullptr)),
                                      void())> : std::true_type {};

// Whether the class reads covariates: a constructor from the parameters
// and the covariates.
template <class M>
using reads_covariates = std::is_constructible<M, const Parameters &, const Covariates &>;

template <class M>
M make(const Parameters &p, const Covariates &c) {
  if constexpr (reads_covariates<M>::value) return M(p, c);
  else return M(p);
}

// The covariates of R's times x p matrix of named columns, or none for
// NULL, held for a filter's length.
struct CovariateData {
  explicit CovariateData(SEXP m) {
    if (Rf_isNull(m)) return;
    values = Rcpp::NumericMatrix(m);
    const Rcpp::CharacterVector given = Rcpp::colnames(values);
    names.assign(given.begin(), given.end());
    view = Covariates(names, values.begin(), values.nrow());
  }
  CovariateData(const CovariateData &) = delete;
  CovariateData &operator=(const CovariateData &) = delete;
  Rcpp::NumericMatrix values;
  std::vector<std::string> names;
  Covariates view;
};

// The model built from theta, or an R error naming what theta lacks.
template <class M>
M build(const Rcpp::NumericVector &theta, const Covariates &covariates = Covariates()) {
  Parameters p(theta);
  M model = make<M>(p, covariates);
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

// An R error met while R allocates, thrown as a C++ exception.
struct r_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What make() builds with R's allocator.  Where R runs out of memory it
// signals an error, whose longjmp would pass over the destructors of every
// frame in between: the filter's vectors, the R objects they keep from the
// collector (a history of gigabytes) and the threads would stay held for
// the rest of the session.  Caught here, the error is thrown again as an
// r_error, so that the frames unwind and free what they hold.
template <class F>
auto made(F make) -> decltype(make()) {
  struct Call {
    F &make;
    Rcpp::RObject out;
    std::exception_ptr thrown;
    bool failed;
    std::string message;
  } call{make, Rcpp::RObject(), nullptr, false, std::string()};
  R_tryCatchError(
      [](void *data) -> SEXP {
        Call &c = *static_cast<Call *>(data);
        try {  // nothing C++ may cross R's frames
          c.out = c.make();
        } catch (...) {
          c.thrown = std::current_exception();
        }
        return R_NilValue;
      },
      &call,
      [](SEXP condition, void *data) -> SEXP {
        Call &c = *static_cast<Call *>(data);
        c.failed = true;
        SEXP text = TYPEOF(condition) == VECSXP && XLENGTH(condition) > 0 ? VECTOR_ELT(condition, 0) : R_NilValue;
        c.message = TYPEOF(text) == STRSXP && XLENGTH(text) > 0 ? CHAR(STRING_ELT(text, 0)) : "an error of R";
        return R_NilValue;
      },
      &call);
  if (call.thrown) std::rethrow_exception(call.thrown);
  if (call.failed) throw r_error(call.message);
  return decltype(make())(static_cast<SEXP>(call.out));
}

// Numbers as an R vector.
inline Rcpp::RObject numbers_r(const std::vector<double> &v) {
  return made([&] { return Rcpp::NumericVector(v.begin(), v.end()); });
}

// Particles as R holds them: a vector of n, or an n x d matrix.
inline Rcpp::RObject as_r(const std::vector<double> &x, int n, int d) {
  if (d == 1) return numbers_r(x);
  return made([&] {
    Rcpp::NumericMatrix out(n, d);
    std::copy(x.begin(), x.end(), out.begin());
    return out;
  });
}

// What stops the filter at time t: the part of the model that failed, and
// what it gave (for the R side's checks) or the message of its exception;
// "memory" for the filter's own memory, which ran out.
inline Rcpp::List failure(const char *fn, int t, SEXP value, const std::string &message) {
  return made([&] {
    return Rcpp::List::create(Rcpp::_["fn"] = fn, Rcpp::_["t"] = t, Rcpp::_["value"] = value,
                              Rcpp::_["message"] = message);
  });
}

// What a part of the model threw that is not a std::exception is reported
// by this message, on R's generator, on threads and from the parts' R
// functions alike.
constexpr const char *not_std_exception = "an exception that is not a std::exception";

// Calls part(): true if it threw, with the message of what it threw, of
// whatever type.  An interrupt, and an R error passing through on its way
// to R, go on.
template <class F>
bool threw(F &&part, std::string &message) {
  try {
    part();
    return false;
  } catch (Rcpp::internal::InterruptedException &) {
    throw;
  } catch (Rcpp::LongjumpException &) {
    throw;
  } catch (std::exception &e) {
    message = e.what();
  } catch (...) {
    message = not_std_exception;
  }
  return true;
}

// part() for a part's R function: what it throws that is not a
// std::exception as one with the filter's message, which Rcpp gives R.
template <class F>
void calling(F &&part) {
  try {
    part();
  } catch (std::exception &) {
    throw;
  } catch (Rcpp::internal::InterruptedException &) {
    throw;
  } catch (Rcpp::LongjumpException &) {
    throw;
  } catch (...) {
    throw std::runtime_error(not_std_exception);
  }
}

// Whether the user has asked R to stop (an interrupt), asked of R from R's
// thread at most every 20 ms of the filter.  R_CheckUserInterrupt() alone
// would jump to R's top level over the filter's destructors, the pool's
// join and the memory's release among them; Rcpp::checkUserInterrupt()
// asks it under R_ToplevelExec(), where the jump ends, and throws instead.
// Once asked yes, the answer stays yes: R has taken the interrupt, and the
// filter must unwind to Rcpp's glue, which raises it again in R.
class Interrupts {
 public:
  bool requested() {
    if (!seen_) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= next_) {
        next_ = now + std::chrono::milliseconds(20);
        try {
          Rcpp::checkUserInterrupt();
        } catch (Rcpp::internal::InterruptedException &) {
          seen_ = true;
        }
      }
    }
    return seen_;
  }
  // Unwinds the filter if the user has asked to stop.
  void check() {
    if (requested()) throw Rcpp::internal::InterruptedException();
  }

 private:
  std::chrono::steady_clock::time_point next_ = std::chrono::steady_clock::now();
  bool seen_ = false;
};

// What a block's move and weighing at one time came to: all well; the
// model of a particle (with parameters per particle) threw on being built;
// the move threw (message) or gave a particle that is not finite;
// log_density threw or gave NaN or +Inf.  With threads, then its sums: the
// largest log-weight (top) and the smallest; with e_k = exp(lw_k - top)
// for its particles, s = sum e_k, q = sum e_k^2, and for each component the
// mean of x weighed by e and the sum of e (x - mean)^2.
struct BlockSums {
  enum Part { fine, model_threw, move_threw, move_gave, density_threw, density_gave } part = fine;
  std::string message;
  double top = 0, low = 0, s = 0, q = 0;
  std::vector<double> mean, m2;
};

// The part that moves the particles at time t: init at t = 1, after it the
// proposal if the class has one (and the filter uses it), else the
// transition.
template <class M>
const char *move_name(int t, bool guided = has_proposal<M>::value) {
  return t == 1 ? "init" : guided ? "proposal" : "transition";
}

// What a proposal gave, for the R side's checks of it: list(x, log_weight).
inline Rcpp::RObject proposal_value(const std::vector<double> &x, int n, int d,
                                    const std::vector<double> &log_weight) {
  const Rcpp::RObject moved = as_r(x, n, d), weights = numbers_r(log_weight);
  return made([&] { return Rcpp::List::create(Rcpp::_["x"] = moved, Rcpp::_["log_weight"] = weights); });
}

// The model of the whole population: each part called once on a block.
template <class M>
struct Whole {
  const M &model;
  static constexpr bool guided = has_proposal<M>::value;
  template <class G>
  void move(Particles x, int lo, const Observation &y, int t, double *lw, G &rng) const {
    (void)lo;
    if (t == 1) init_with(model, x, rng);
    else if constexpr (guided) proposal_with(model, x, y, t, lw, rng);
    else transition_with(model, x, t, rng);
  }
  void weigh(const Observation &y, ConstParticles x, int lo, int t, double *g) const {
    (void)lo;
    model.log_density(y, x, t, g);
  }
};

// A model per particle (parameters per particle, as IF2 moves them): each
// part called on one particle after another, a block of one whose
// components lie the population's stride apart, so that a class drawing
// particle by particle draws what it draws on the whole population.  The
// proposal is not used.
template <class M>
struct Each {
  const std::vector<std::optional<M>> &models;
  static constexpr bool guided = false;
  template <class G>
  void move(Particles x, int lo, const Observation &, int t, double *, G &rng) const {
    for (int k = 0; k < x.size(); ++k) {
      const Particles one(&x(k), 1, x.dim(), x.stride());
      if (t == 1) init_with(*models[lo + k], one, rng);
      else transition_with(*models[lo + k], one, t, rng);
    }
  }
  void weigh(const Observation &y, ConstParticles x, int lo, int t, double *g) const {
    for (int k = 0; k < x.size(); ++k)
      models[lo + k]->log_density(y, ConstParticles(&x(k), 1, x.dim(), x.stride()), t, g + k);
  }
};

// One time for the particles [lo, lo + len) of the population x (n of d
// components): the move in place, its check, log_density into g and its
// check, with what came of it in s.  With e, the log-weights lw too (the
// normalised log-weights carried from t - 1, if any, plus the log-density
// and a proposal's log-weight, which it writes into lw first) and the
// block's sums, e_k into e.  With pinned, the d components of the state
// that particle 0 takes once its move has passed its check (the reference
// path of the conditional filter), before it is weighed.  The same for the
// whole population on R's generator as for a block on its stream in a
// worker thread.
template <class Parts, class G>
void move_weigh(const Parts &parts, G &rng, BlockSums &s, std::vector<double> &x, std::vector<double> &g,
                std::vector<double> &lw, std::vector<double> *e, const std::vector<double> *carried,
                double carried_lz, int lo, int len, int n, int d, const Observation &obs, int t,
                const double *pinned = nullptr) {
  const double inf = std::numeric_limits<double>::infinity();
  s.part = BlockSums::fine;
  const Particles xb(x.data() + lo, len, d, n);
  double *gb = g.data() + lo, *lwb = lw.data() + lo;
  const bool guided = t > 1 && Parts::guided;
  if (threw([&] { parts.move(xb, lo, obs, t, lwb, rng); }, s.message)) {
    s.part = BlockSums::move_threw;
    return;
  }
  for (int j = 0; j < d; ++j)
    for (int k = 0; k < len; ++k)
      if (!std::isfinite(xb(k, j))) {
        s.part = BlockSums::move_gave;
        return;
      }
  if (guided)
    for (int k = 0; k < len; ++k)
      if (std::isnan(lwb[k]) || lwb[k] == inf) {
        s.part = BlockSums::move_gave;
        return;
      }
  if (pinned && lo == 0 && len > 0)
    for (int j = 0; j < d; ++j) xb(0, j) = pinned[j];
  if (threw([&] { parts.weigh(obs, ConstParticles(x.data() + lo, len, d, n), lo, t, gb); }, s.message)) {
    s.part = BlockSums::density_threw;
    return;
  }
  for (int k = 0; k < len; ++k)
    if (std::isnan(gb[k]) || gb[k] == inf) {
      s.part = BlockSums::density_gave;
      return;
    }
  if (!e) return;
  double *eb = e->data() + lo;
  double top = -inf, low = inf;
  for (int k = 0; k < len; ++k) {
    const double gk = guided ? lwb[k] + gb[k] : gb[k];
    lwb[k] = carried ? (*carried)[lo + k] - carried_lz + gk : gk;
    top = std::max(top, lwb[k]);
    low = std::min(low, lwb[k]);
  }
  s.top = top;
  s.low = low;
  double sum = 0, sq = 0;
  for (int k = 0; k < len; ++k) {
    eb[k] = top == -inf ? 0 : std::exp(lwb[k] - top);
    sum += eb[k];
    sq += eb[k] * eb[k];
  }
  s.s = sum;
  s.q = sq;
  s.mean.assign(d, 0);
  s.m2.assign(d, 0);
  if (sum > 0)
    for (int j = 0; j < d; ++j) {
      double sx = 0;
      for (int k = 0; k < len; ++k) sx += eb[k] * xb(k, j);
      const double mj = sx / sum;
      double v = 0;
      for (int k = 0; k < len; ++k) {
        const double dev = xb(k, j) - mj;
        v += eb[k] * (dev * dev);
      }
      s.mean[j] = mj;
      s.m2[j] = v;
    }
}

// The failure of the first block that failed, the model's, then a move's,
// then a weighing's, as the whole population's would be; else an empty
// list.  With a model per particle, the building of the models, the moves
// and the weighings each go over every particle before the next.
inline Rcpp::RObject blocks_failed(const std::vector<BlockSums> &sums, const char *move, bool guided,
                                   const std::vector<double> &x, const std::vector<double> &g,
                                   const std::vector<double> &lw, int n, int d, int t) {
  for (const BlockSums &s : sums)
    if (s.part == BlockSums::model_threw) return failure("model", t, R_NilValue, s.message);
  for (const BlockSums &s : sums) {
    if (s.part == BlockSums::move_threw) return failure(move, t, R_NilValue, s.message);
    if (s.part == BlockSums::move_gave)
      return failure(move, t, t > 1 && guided ? proposal_value(x, n, d, lw) : as_r(x, n, d), "");
  }
  for (const BlockSums &s : sums) {
    if (s.part == BlockSums::density_threw) return failure("log_density", t, R_NilValue, s.message);
    if (s.part == BlockSums::density_gave) return failure("log_density", t, numbers_r(g), "");
  }
  return Rcpp::List();
}

// The streams of the blocks of n particles: block b's xoshiro256+ from the
// seed, jumped b times (2^128 draws each), so that what they draw depends
// on the seed and n only, not on the threads.
inline std::vector<Stream> block_streams(std::uint64_t seed, int n) {
  dqrng::xoshiro256plus g0(seed);
  const int blocks = (n - 1) / block_size + 1;
  std::vector<Stream> streams;
  streams.reserve(blocks);
  for (int b = 0; b < blocks; ++b) {
    streams.emplace_back(g0);
    g0.jump();
  }
  return streams;
}

// The one-run se of the log-likelihood from the final normalised weights W
// and the eves (1-based) of the particles, after `resamplings` resamplings,
// as R's loglik_se(): S_e, the weight of eve e, summed in the order of the
// particles and its squares in the order the eves first appear, as rowsum()
// and sum() add them; NA for n < 2 or a single eve.
constexpr int multinomial_code = 2;  // resample()'s order of methods
inline double loglik_se(const std::vector<double> &W, const std::vector<int> &eve, int resamplings, int n,
                        bool multinomial) {
  if (n < 2) return NA_REAL;
  std::vector<double> S(n, 0);
  std::vector<char> seen(n, 0);
  std::vector<int> order;
  for (int k = 0; k < n; ++k) {
    const int e = eve[k] - 1;
    if (!seen[e]) {
      seen[e] = 1;
      order.push_back(e);
    }
    S[e] += W[k];
  }
  if (order.size() == 1) return NA_REAL;
  long double squares = 0;
  for (int e : order) squares += S[e] * S[e];
  const double m = multinomial ? resamplings + 1.0 : 1.0;
  const double rel = 1 - std::exp(m * std::log(static_cast<double>(n) / (n - 1))) * (1 - static_cast<double>(squares));
  return std::sqrt(std::log1p(std::max(rel, 0.0)));
}

// A rows x cols matrix of numbers, as R's (column-major), NA to begin with.
struct Grid {
  Grid(int rows, int cols) : v(static_cast<std::size_t>(rows) * cols, NA_REAL), rows(rows) {}
  double &operator()(int i, int j) { return v[i + static_cast<std::size_t>(j) * rows]; }
  std::vector<double> v;
  int rows;
};

// v as a new R vector of n numbers, or an n x d matrix (d > 1, or a matrix
// asked for); v as R integers of the type given.  Unprotected, for the
// caller to put in place at once; raw R, with no C++ object to destroy if
// R's allocator jumps.
inline SEXP r_numbers(const std::vector<double> &v, int n, int d, bool matrix = false) {
  SEXP out = d > 1 || matrix ? Rf_allocMatrix(REALSXP, n, d) : Rf_allocVector(REALSXP, n);
  std::copy(v.begin(), v.end(), REAL(out));
  return out;
}
inline SEXP r_ints(const std::vector<int> &v, SEXPTYPE type) {
  SEXP out = Rf_allocVector(type, static_cast<R_xlen_t>(v.size()));
  std::copy(v.begin(), v.end(), type == LGLSXP ? LOGICAL(out) : INTEGER(out));
  return out;
}

}  // namespace detail

// The filter of particle_filter() over the T x m observations y, with n
// particles, resampling method code `method` (1-6, resample()'s order) and
// threshold; history: keep the particles, log-weights and parents of every
// time; threads: 0 to draw from R's generator, else the number of threads
// of the parallel streams; covariates: NULL, or their T x p matrix of named
// columns, for a class that reads them (see Covariates at the top).  Gives
// the per-time vectors and the final particles for the R side to make into
// a "tavrin_filter", or, if a part of the model failed, the element
// `failed` saying where.
//
// With threads, the streams are seeded from R's generator at the start:
// block b's is xoshiro256+ from a seed of 64 bits of two of R's uniforms,
// jumped b times (2^128 draws each), so that the filter depends on the seed
// and n only.  Each time, the blocks are moved and weighed in parallel; the
// sums over the particles and the resampling are the population's, in this
// thread, in the order of R's generator path.
//
// Memory that runs out, in R's allocator or in C++'s, stops the filter
// with the failure "memory" at its time (0 before the first), after all it
// held has been freed.
namespace detail {
template <class M>
Rcpp::List filter_times(const Rcpp::NumericVector &theta, const Rcpp::NumericMatrix &y, int n, int method,
                        double threshold, bool history, int threads, SEXP covariates, int &at) {
  const CovariateData covar(covariates);
  std::string built;  // a name the covariates lack, met before the loop, as the model's failure
  if (threw([&] { detail::build<M>(theta, covar.view); }, built))
    return made([&] { return Rcpp::List::create(Rcpp::_["failed"] = failure("model", 0, R_NilValue, built)); });
  const M model = detail::build<M>(theta, covar.view);
  const int d = detail::dim_of<M>::value, nT = y.nrow(), m = y.ncol();
  const std::size_t nd = static_cast<std::size_t>(n) * d;
  const double log_n = std::log(static_cast<double>(n));
  std::vector<double> x(nd), moved(nd), g(n), lw(n), W(n), carried(n), yt(m);
  std::vector<int> ids(n), eve(n), eve_moved(n);
  for (int k = 0; k < n; ++k) eve[k] = k + 1;
  int resamplings = 0;
  double se = NA_REAL;
  double carried_lz = 0;
  bool have_carried = false, have_parents = false, collapsed = false;
  // What the filter gives is kept in C++ until it ends, and made R's at
  // once: memory that runs out meanwhile is a std::bad_alloc, and only one
  // call guards R's allocations.  A history's parents, none at a time
  // before any resampling.
  std::vector<double> steps(nT, NA_REAL), ess(nT, NA_REAL), past_lz(nT);
  std::vector<int> resampled(nT, NA_LOGICAL);
  Grid x_mean(nT, d), x_sd(nT, d);
  const int kept = history ? nT : 0;
  std::vector<std::vector<double>> past_x(kept), past_lw(kept);
  std::vector<std::vector<int>> past_parents(kept);
  auto parents_now = [&] {
    std::vector<int> out;
    if (have_parents) {
      out.resize(n);
      for (int k = 0; k < n; ++k) out[k] = ids[k] + 1;
    }
    return out;
  };
  auto stop = [&](SEXP failed) { return made([&] { return Rcpp::List::create(Rcpp::_["failed"] = failed); }); };
  int last = 0;  // the times weighed

  detail::Generator rng;
  std::vector<Stream> streams;
  if (threads > 0) {
    std::uint64_t seed = 0;
    for (int i = 0; i < 2; ++i) seed = seed << 32 | static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    streams = detail::block_streams(seed, n);
  }
  const int blocks = threads > 0 ? static_cast<int>(streams.size()) : 1;
  std::vector<detail::BlockSums> sums(blocks);
  // A thread more than the blocks would have none, and one more than the
  // processors the process may run on only waits for a turn.
  detail::Pool pool(std::min({threads, blocks, detail::usable_cpus()}));
  // Asked between the runs of blocks that R's thread does and between the
  // parts on R's generator: a part's one call on the whole population
  // cannot be cut.
  detail::Interrupts interrupts;
  const detail::Whole<M> parts{model};
  for (int i = 0; i < nT; ++i) {
    interrupts.check();
    const int t = i + 1;
    at = t;
    for (int j = 0; j < m; ++j) yt[j] = y(i, j);
    const Observation obs(yt.data(), m);

    // Move (init at t = 1, the proposal or the transition from then on, in
    // place) and weigh: to the normalised log-weights carried from t - 1,
    // add the log-density of y_t (plus a proposal's log-weight); top and
    // low, the largest and smallest of them, lz the log of the sum of their
    // exponentials, e the ESS of the normalised weights W.  On R's
    // generator the population is one block; with threads, the sums over
    // the blocks in their order, W first exp(lw - the block's top),
    // normalised only to resample.
    double top, low, lz = 0, e = n;
    std::vector<double> block_scale;  // with threads, what turns a block's e_k into W_k
    const std::vector<double> *from = have_carried ? &carried : nullptr;
    if (threads > 0) {
      if constexpr (detail::on_streams<M>::value) {
        pool.run_runs(blocks, [&](int b) {
          const int lo = b * block_size;
          detail::move_weigh(parts, streams[b], sums[b], x, g, lw, &W, from, carried_lz, lo,
                             std::min(block_size, n - lo), n, d, obs, t);
        }, [&] { return interrupts.requested(); });
      } else {
        throw std::logic_error("the model's init, transition or proposal takes no generator");
      }
    } else {
      RGenerator draws;
      detail::move_weigh(parts, draws, sums[0], x, g, lw, nullptr, from, carried_lz, 0, n, n, d, obs, t);
    }
    interrupts.check();  // before the sums, which a round given up leaves in part
    const Rcpp::RObject failed =
        detail::blocks_failed(sums, detail::move_name<M>(t), parts.guided, x, g, lw, n, d, t);
    if (Rf_length(failed)) return stop(failed);
    if (threads > 0) {
      top = sums[0].top;
      low = sums[0].low;
      for (const detail::BlockSums &s : sums) {
        top = std::max(top, s.top);
        low = std::min(low, s.low);
      }
    } else {
      const bool guided = t > 1 && parts.guided;
      int top_k = 0;
      double smallest = R_PosInf;
      for (int k = 0; k < n; ++k) {
        const double gk = guided ? lw[k] + g[k] : g[k];
        const double v = have_carried ? carried[k] - carried_lz + gk : gk;
        lw[k] = v;
        if (v > lw[top_k]) top_k = k;  // the first of the largest, as which.max()
        if (v < smallest) smallest = v;
      }
      top = lw[top_k];
      low = smallest;
      if (top != R_NegInf) {
        W = lw;
        tavrin_renormalize(W.data(), n, 1);
        long double total = 0;  // sum(W), as R's sum() adds
        for (int k = 0; k < n; ++k) total += W[k];
        lz = top - std::log(W[top_k]) + std::log(static_cast<double>(total));
        if (top != low) e = tavrin_ess(n, W.data());
      }
    }
    last = t;
    if (top == R_NegInf) {  // every weight 0: the filter has collapsed
      collapsed = true;
      steps[i] = R_NegInf;
      carried = lw;
      carried_lz = 0;
      have_carried = true;
      if (history) {
        past_x[i] = x;
        past_lw[i] = lw;
        past_parents[i] = parents_now();
      }
      break;
    }
    const bool equal = top == low;

    // Summarise: the increment, the ESS, the weighted mean and sd of each
    // component (on R's generator summed as R's sum() sums W * x; with
    // threads, the blocks' weighted means and sums of squares pooled in
    // their order).
    if (threads > 0) {
      block_scale.resize(blocks);
      long double total = 0, squares = 0;
      for (int b = 0; b < blocks; ++b) {
        block_scale[b] = sums[b].s > 0 ? std::exp(sums[b].top - top) : 0;
        total += sums[b].s * block_scale[b];
        squares += sums[b].q * (block_scale[b] * block_scale[b]);
      }
      lz = top + std::log(static_cast<double>(total));
      if (!equal) e = static_cast<double>(total * total / squares);
      for (int j = 0; j < d; ++j) {
        double w = 0, mj = 0, m2 = 0;  // the weight, mean and sum of squares of the blocks so far
        for (int b = 0; b < blocks; ++b) {
          const double wb = sums[b].s * block_scale[b];
          if (!(wb > 0)) continue;
          const double both = w + wb, delta = sums[b].mean[j] - mj;
          mj += delta * (wb / both);
          m2 += sums[b].m2[j] * block_scale[b] + delta * delta * (w * wb / both);
          w = both;
        }
        x_mean(i, j) = mj;
        x_sd(i, j) = std::sqrt(m2 / w);
      }
      for (int b = 0; b < blocks; ++b) block_scale[b] /= static_cast<double>(total);
    } else {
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
    }
    steps[i] = have_carried ? lz : lz - log_n;
    ess[i] = e;
    if (i == nT - 1) {  // with threads, W_k = e_k times its block's scale
      if (threads > 0) {
        std::vector<double> final_w(n);
        for (int k = 0; k < n; ++k) final_w[k] = W[k] * block_scale[k / block_size];
        se = detail::loglik_se(final_w, eve, resamplings, n, method == detail::multinomial_code);
      } else {
        se = detail::loglik_se(W, eve, resamplings, n, method == detail::multinomial_code);
      }
    }
    if (history) {
      past_x[i] = x;
      past_lw[i] = lw;
      past_lz[i] = lz;
      past_parents[i] = parents_now();
    }

    // Resample when the ESS is below threshold * n; at threshold 1, whenever
    // the weights are not all equal.
    const bool now = !equal && (e < threshold * n || threshold == 1);
    resampled[i] = now;
    if (now) {
      auto gather = [&](int lo, int len) {
        for (int j = 0; j < d; ++j)
          for (int k = lo; k < lo + len; ++k)
            moved[k + static_cast<std::size_t>(j) * n] = x[ids[k] + static_cast<std::size_t>(j) * n];
      };
      if (threads > 0)  // W_k = e_k exp(the block's top - top) / the sum
        pool.run_runs(blocks, [&](int b) {
          const int lo = b * block_size, len = std::min(block_size, n - lo);
          for (int k = lo; k < lo + len; ++k) W[k] *= block_scale[b];
        });
      std::fill(ids.begin(), ids.end(), -1);  // a resampler out of memory writes none
      rng.lend([&] { tavrin_resample(n, W.data(), n, ids.data(), method); });
      if (ids[n - 1] < 0)
        return stop(detail::failure("resample", t, R_NilValue, "out of memory"));
      if (threads > 0)
        pool.run_runs(blocks, [&](int b) { gather(b * block_size, std::min(block_size, n - b * block_size)); });
      else
        gather(0, n);
      x.swap(moved);
      for (int k = 0; k < n; ++k) eve_moved[k] = eve[ids[k]];
      eve.swap(eve_moved);
      ++resamplings;
      have_carried = false;
      have_parents = true;
    } else {
      carried.swap(lw);  // lw is written afresh at the next time
      carried_lz = lz;
      have_carried = true;
      have_parents = false;
    }
  }

  std::vector<double> log_weights(n, -log_n);
  if (have_carried)
    for (int k = 0; k < n; ++k) log_weights[k] = carried[k] - carried_lz;
  std::vector<int> parents = collapsed ? std::vector<int>() : parents_now();
  // The history goes to R a time at a time, each freed here once copied.
  // Nothing in this function's frame needs destroying: an R error of
  // memory jumps out of it as cleanly as made() needs.
  return made([&]() -> SEXP {
    const char *names[] = {"steps", "ess", "resampled", "mean", "sd", "particles", "log_weights", "last",
                           "collapsed", "loglik_se", "eves", "past_x", "past_lw", "past_lz", "past_parents",
                           "parents"};
    const int parts = history ? 16 : 11;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, parts)), out_names = PROTECT(Rf_allocVector(STRSXP, parts));
    for (int p = 0; p < parts; ++p) SET_STRING_ELT(out_names, p, Rf_mkChar(names[p]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    SET_VECTOR_ELT(out, 0, r_numbers(steps, nT, 1));
    SET_VECTOR_ELT(out, 1, r_numbers(ess, nT, 1));
    SET_VECTOR_ELT(out, 2, r_ints(resampled, LGLSXP));
    SET_VECTOR_ELT(out, 3, r_numbers(x_mean.v, nT, d, true));
    SET_VECTOR_ELT(out, 4, r_numbers(x_sd.v, nT, d, true));
    SET_VECTOR_ELT(out, 5, r_numbers(x, n, d));
    SET_VECTOR_ELT(out, 6, r_numbers(log_weights, n, 1));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(last));
    SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(collapsed));
    SET_VECTOR_ELT(out, 9, Rf_ScalarReal(collapsed ? NA_REAL : se));
    SET_VECTOR_ELT(out, 10, r_ints(eve, INTSXP));
    if (history) {
      SET_VECTOR_ELT(out, 11, Rf_allocVector(VECSXP, nT));
      SET_VECTOR_ELT(out, 12, Rf_allocVector(VECSXP, nT));
      SET_VECTOR_ELT(out, 13, r_numbers(past_lz, nT, 1));
      SET_VECTOR_ELT(out, 14, Rf_allocVector(VECSXP, nT));
      for (int i = 0; i < nT; ++i) {
        if (!past_x[i].empty()) SET_VECTOR_ELT(VECTOR_ELT(out, 11), i, r_numbers(past_x[i], n, d));
        std::vector<double>().swap(past_x[i]);
        if (!past_lw[i].empty()) SET_VECTOR_ELT(VECTOR_ELT(out, 12), i, r_numbers(past_lw[i], n, 1));
        std::vector<double>().swap(past_lw[i]);
        if (!past_parents[i].empty()) SET_VECTOR_ELT(VECTOR_ELT(out, 14), i, r_ints(past_parents[i], INTSXP));
        std::vector<int>().swap(past_parents[i]);
      }
      if (!parents.empty()) SET_VECTOR_ELT(out, 15, r_ints(parents, INTSXP));
    }
    UNPROTECT(2);
    return out;
  });
}
// f(now)'s list, or, where memory runs out inside it, list(failed) naming
// the time `now` the loop had reached.  By then every frame of the loop is
// gone, and with it the memory it held.
template <class F>
Rcpp::List memory_guarded(F &&f) {
  int now = 0;
  std::string message;
  try {
    return f(now);
  } catch (std::bad_alloc &e) {
    message = e.what();
  } catch (r_error &e) {
    message = e.what();
  }
  return Rcpp::List::create(Rcpp::_["failed"] = failure("memory", now, R_NilValue, message));
}
}  // namespace detail

template <class M>
Rcpp::List run_filter(const Rcpp::NumericVector &theta, const Rcpp::NumericMatrix &y, int n, int method,
                      double threshold, bool history, int threads = 0, SEXP covariates = R_NilValue) {
  return detail::memory_guarded([&](int &now) {
    return detail::filter_times<M>(theta, y, n, method, threshold, history, threads, covariates, now);
  });
}

// The parts one by one, for R functions of the model value: init(n),
// transition(x, t) and log_density(y_t, x, t) as the R model's.
template <class M>
SEXP init_r(const Rcpp::NumericVector &theta, int n) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value;
  std::vector<double> x(static_cast<std::size_t>(n) * d);
  RGenerator rng;
  detail::calling([&] { detail::init_with(model, Particles(x.data(), n, d), rng); });
  return detail::as_r(x, n, d);
}

template <class M>
SEXP transition_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &x0, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x0.size() / d;
  std::vector<double> x(x0.begin(), x0.end());
  RGenerator rng;
  detail::calling([&] { detail::transition_with(model, Particles(x.data(), n, d), t, rng); });
  return detail::as_r(x, n, d);
}

template <class M>
Rcpp::NumericVector log_density_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &y_t,
                                  const Rcpp::NumericVector &x, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x.size() / d;
  Rcpp::NumericVector g(n);
  detail::calling(
      [&] { model.log_density(Observation(y_t.begin(), y_t.size()), ConstParticles(x.begin(), n, d), t, g.begin()); });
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
    detail::calling([&] {
      model.log_transition(ConstParticles(x_next.begin(), 1, d), ConstParticles(x.begin(), n, d), t, out.begin());
    });
  else
    throw std::logic_error("the model has no log_transition");
  return out;
}

// proposal(x, y_t, t) as a guided filter calls it: list(x = the particles
// moved, log_weight = log f - log q of each), drawn from R's generator.
template <class M>
Rcpp::List proposal_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &x0,
                      const Rcpp::NumericVector &y_t, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, n = x0.size() / d;
  std::vector<double> x(x0.begin(), x0.end()), log_weight(n);
  RGenerator rng;
  detail::calling([&] {
    detail::proposal_with(model, Particles(x.data(), n, d), Observation(y_t.begin(), y_t.size()), t,
                          log_weight.data(), rng);
  });
  return Rcpp::List(static_cast<SEXP>(detail::proposal_value(x, n, d, log_weight)));
}

// observe(x, t) as simulate() calls it: an observation of each particle,
// drawn from R's generator; n values, or an n x obs_dim matrix.
template <class M>
SEXP observe_r(const Rcpp::NumericVector &theta, const Rcpp::NumericVector &x, int t) {
  const M model = detail::build<M>(theta);
  const int d = detail::dim_of<M>::value, m = detail::obs_dim_of<M>::value, n = x.size() / d;
  std::vector<double> y(static_cast<std::size_t>(n) * m);
  if constexpr (detail::has_observe<M>::value) {
    RGenerator rng;
    detail::calling([&] { model.observe(ConstParticles(x.begin(), n, d), t, y.data(), rng); });
  } else {
    throw std::logic_error("the model has no observe");
  }
  return detail::as_r(y, n, m);
}

// The parts with parameters per particle, as mif() gives them: theta an
// n x p matrix of named columns, particle k's parameters its row k.  Each
// particle is moved and weighed by the model built from its own row, one
// particle after the other, on a block of one whose components lie n
// apart.  A class that draws particle by particle (all of particle k's
// numbers before particle k + 1's) draws here what it draws on the whole
// population, and what an R model written for vectors of parameters draws
// in that order (rnorm(n, 0, s) with s a vector of n is n calls of
// R::rnorm(0, s[k]), in the particles' order; a state of two components,
// rnorm(2 n, 0, rbind(s1, s2)) taken a row of the particles at a time).
namespace detail {

// The models of particles [lo, lo + len) from the columns of p (n values
// each), into models; false, with the message, if a constructor threw.
template <class M>
bool build_each(std::vector<std::optional<M>> &models, const std::vector<std::string> &names, const double *columns,
                int n, int lo, int len, std::string &message, const Covariates &covariates = Covariates()) {
  Parameters p(names, columns, n);
  return !threw(
      [&] {
        for (int k = lo; k < lo + len; ++k) {
          p.row(k);
          if constexpr (reads_covariates<M>::value) models[k].emplace(p, covariates);
          else models[k].emplace(p);
        }
      },
      message);
}

// The names of theta's columns, once a model of its first row has asked
// for every parameter it needs: an error naming those it lacks.
template <class M>
std::vector<std::string> column_names(const Rcpp::NumericMatrix &theta) {
  const Rcpp::CharacterVector given = Rcpp::colnames(theta);
  const std::vector<std::string> names(given.begin(), given.end());
  Rcpp::NumericVector first(theta.ncol());
  for (int j = 0; j < theta.ncol(); ++j) first[j] = theta(0, j);
  first.attr("names") = given;
  build<M>(first);
  return names;
}

// The models of every row of theta, each built from its row.
template <class M>
std::vector<std::optional<M>> models_of(const Rcpp::NumericMatrix &theta, int n) {
  if (theta.nrow() != n) throw std::invalid_argument("theta has not a row per particle");
  std::vector<std::optional<M>> models(n);
  if (n == 0) return models;
  const std::vector<std::string> names = column_names<M>(theta);
  std::string message;
  if (!build_each(models, names, theta.begin(), n, 0, n, message)) throw std::runtime_error(message);
  return models;
}

}  // namespace detail

template <class M>
SEXP init_each_r(const Rcpp::NumericMatrix &theta, int n) {
  const int d = detail::dim_of<M>::value;
  const auto models = detail::models_of<M>(theta, n);
  std::vector<double> x(static_cast<std::size_t>(n) * d);
  RGenerator rng;
  detail::calling([&] { detail::Each<M>{models}.move(Particles(x.data(), n, d), 0, Observation(nullptr, 0), 1, nullptr, rng); });
  return detail::as_r(x, n, d);
}

template <class M>
SEXP transition_each_r(const Rcpp::NumericMatrix &theta, const Rcpp::NumericVector &x0, int t) {
  const int d = detail::dim_of<M>::value, n = x0.size() / d;
  const auto models = detail::models_of<M>(theta, n);
  std::vector<double> x(x0.begin(), x0.end());
  RGenerator rng;
  // t = 1 would be init's: the transition is asked for at whatever t it is given.
  detail::calling([&] {
    for (int k = 0; k < n; ++k) detail::transition_with(*models[k], Particles(x.data() + k, 1, d, n), t, rng);
  });
  return detail::as_r(x, n, d);
}

template <class M>
Rcpp::NumericVector log_density_each_r(const Rcpp::NumericMatrix &theta, const Rcpp::NumericVector &y_t,
                                       const Rcpp::NumericVector &x, int t) {
  const int d = detail::dim_of<M>::value, n = x.size() / d;
  const auto models = detail::models_of<M>(theta, n);
  Rcpp::NumericVector g(n);
  detail::calling([&] {
    detail::Each<M>{models}.weigh(Observation(y_t.begin(), y_t.size()), ConstParticles(x.begin(), n, d), 0, t,
                                  g.begin());
  });
  return g;
}

namespace detail {

// v on the scale of its bounds (lo, hi), as R's to_bounded() gives it.
inline double bounded(double v, double lo, double hi) {
  if (lo == R_NegInf && hi == R_PosInf) return v;
  if (hi == R_PosInf) return lo + std::exp(v);
  if (lo == R_NegInf) return hi - std::exp(v);
  return lo + (hi - lo) * R::plogis(v, 0, 1, 1, 0);
}

template <class M>
Rcpp::List mif_times(const Rcpp::List &z0, const Rcpp::NumericMatrix &y, int method, const Rcpp::NumericVector &sd,
                     const Rcpp::NumericVector &lower, const Rcpp::NumericVector &upper,
                     const Rcpp::IntegerVector &first, const Rcpp::IntegerVector &later,
                     const Rcpp::IntegerVector &seed, int threads, SEXP covariates, int &at) {
  const CovariateData covar(covariates);
  const int p = z0.size(), d = dim_of<M>::value, nT = y.nrow(), m = y.ncol();
  const int n = p ? Rf_length(z0[0]) : 0;
  const Rcpp::CharacterVector given = z0.names();
  const std::vector<std::string> names(given.begin(), given.end());
  const std::size_t np = static_cast<std::size_t>(n) * p, nd = static_cast<std::size_t>(n) * d;
  std::vector<double> z(np), theta(np), moved_z(np), x(nd), moved(nd), g(n), lw(n), W(n), yt(m);
  for (int j = 0; j < p; ++j) {
    const Rcpp::NumericVector zj = z0[j];
    std::copy(zj.begin(), zj.end(), z.begin() + static_cast<std::size_t>(j) * n);
  }
  std::vector<int> ids(n);
  std::vector<std::optional<M>> models(n);
  const double log_n = std::log(static_cast<double>(n));
  double loglik = 0;
  auto stop = [&](SEXP failed) { return made([&] { return Rcpp::List::create(Rcpp::_["failed"] = failed); }); };

  Generator rng;
  std::vector<Stream> streams;
  if (threads > 0) streams = block_streams(static_cast<std::uint64_t>(static_cast<std::uint32_t>(seed[0])) << 32 |
                                               static_cast<std::uint32_t>(seed[1]), n);
  const int blocks = threads > 0 ? static_cast<int>(streams.size()) : 1;
  std::vector<BlockSums> sums(blocks);
  Pool pool(std::min({threads, blocks, usable_cpus()}));
  Interrupts interrupts;
  Walk walk(seed.begin());
  const Each<M> parts{models};

  // Particles [lo, lo + len): their parameters theta on the bounded scale
  // from the walk's z, their models, the move and the weighing.
  auto particles = [&](auto &draws, BlockSums &s, int lo, int len, const Observation &obs, int t) {
    for (int j = 0; j < p; ++j) {
      const std::size_t c = static_cast<std::size_t>(j) * n;
      for (int k = lo; k < lo + len; ++k) theta[c + k] = bounded(z[c + k], lower[j], upper[j]);
    }
    if (!build_each(models, names, theta.data(), n, lo, len, s.message, covar.view)) {
      s.part = BlockSums::model_threw;
      return;
    }
    move_weigh(parts, draws, s, x, g, lw, nullptr, nullptr, 0, lo, len, n, d, obs, t);
  };
  for (int i = 0; i < nT; ++i) {
    interrupts.check();
    const int t = i + 1;
    at = t;
    for (int j = 0; j < m; ++j) yt[j] = y(i, j);
    const Observation obs(yt.data(), m);
    const Rcpp::IntegerVector &walking = t == 1 ? first : later;
    if (threads > 0) {
      if constexpr (on_streams<M>::value) {
        pool.run_runs(blocks, [&](int b) {
          const int lo = b * block_size, len = std::min(block_size, n - lo);
          for (int j : walking) {
            double *zj = z.data() + static_cast<std::size_t>(j - 1) * n;
            for (int k = lo; k < lo + len; ++k) zj[k] += sd[j - 1] * streams[b].norm();
          }
          particles(streams[b], sums[b], lo, len, obs, t);
        }, [&] { return interrupts.requested(); });
      } else {
        throw std::logic_error("the model's init or transition takes no generator");
      }
    } else {
      for (int j : walking) {
        double *zj = z.data() + static_cast<std::size_t>(j - 1) * n;
        for (int k = 0; k < n; ++k) zj[k] += sd[j - 1] * walk.norm();
      }
      RGenerator draws;
      particles(draws, sums[0], 0, n, obs, t);
    }
    interrupts.check();
    const Rcpp::RObject failed = blocks_failed(sums, move_name<M>(t, false), false, x, g, lw, n, d, t);
    if (Rf_length(failed)) return stop(failed);

    int top_k = 0;
    for (int k = 1; k < n; ++k)
      if (g[k] > g[top_k]) top_k = k;  // the first of the largest, as which.max()
    const double top = g[top_k];
    if (top == R_NegInf) {  // collapsed: the particles go on as they are
      loglik = R_NegInf;
      continue;
    }
    W = g;
    tavrin_renormalize(W.data(), n, 1);
    long double total = 0;  // sum(W), as R's sum() adds
    for (int k = 0; k < n; ++k) total += W[k];
    loglik = loglik + top - std::log(W[top_k]) + std::log(static_cast<double>(total)) - log_n;
    std::fill(ids.begin(), ids.end(), -1);  // a resampler out of memory writes none
    rng.lend([&] { tavrin_resample(n, W.data(), n, ids.data(), method); });
    if (n > 0 && ids[n - 1] < 0) return stop(failure("resample", t, R_NilValue, "out of memory"));
    auto gather = [&](const std::vector<double> &from, std::vector<double> &to, int cols) {
      for (int j = 0; j < cols; ++j) {
        const std::size_t c = static_cast<std::size_t>(j) * n;
        for (int k = 0; k < n; ++k) to[c + k] = from[c + ids[k]];
      }
    };
    gather(x, moved, d);
    gather(z, moved_z, p);
    x.swap(moved);
    z.swap(moved_z);
  }
  return made([&] {
    Rcpp::List out_z(p);
    for (int j = 0; j < p; ++j) {
      const auto c = z.begin() + static_cast<std::size_t>(j) * n;
      out_z[j] = Rcpp::NumericVector(c, c + n);
    }
    out_z.attr("names") = given;
    return Rcpp::List::create(Rcpp::_["z"] = out_z, Rcpp::_["loglik"] = loglik);
  });
}
}  // namespace detail

// One iteration of IF2 (mif()) from the swarm z (a named list of n values
// per parameter, on the unbounded scale): at each time the random walk of
// the parameters `first` (t = 1) or `later` (1-based) by sd, the models of
// the particles' parameters on the scale of their bounds, the move and the
// weighing of each particle by its own model, and the resampling of the
// particles and their parameters at every time (none when every weight is
// 0, the log-likelihood then -Inf).  On R's generator (threads 0) the walk
// is dqrng's from seed and the particles' draws R's, in the order of the R
// loop; with threads, block b's walk and draws its stream, of seed and n
// only; covariates as run_filter() takes them, the same row for every
// particle.  Gives list(z, loglik), or list(failed) as run_filter() does.
template <class M>
Rcpp::List mif_r(const Rcpp::List &z, const Rcpp::NumericMatrix &y, int method, const Rcpp::NumericVector &sd,
                 const Rcpp::NumericVector &lower, const Rcpp::NumericVector &upper,
                 const Rcpp::IntegerVector &first, const Rcpp::IntegerVector &later, const Rcpp::IntegerVector &seed,
                 int threads, SEXP covariates = R_NilValue) {
  return detail::memory_guarded([&](int &now) {
    return detail::mif_times<M>(z, y, method, sd, lower, upper, first, later, seed, threads, covariates, now);
  });
}

// The conditional filter of particle Gibbs (pgibbs()), one sweep: the
// filter over y with n particles, the reference path (nT x d, column-major;
// empty for the first sweep, a plain filter) held in particle 0 at every
// time, multinomial resampling at every time, equal weights too, and the
// path it draws.  At each resampling particle 0's parent is drawn first:
// itself, or with `ancestors` one draw from W_t(i) f(x*_{t+1} | x_t(i))
// through the class's log_transition (none after the last time); then the
// other n - 1 parents, independent of it.  The path is then drawn as
// paths(filter, 1) draws one: a uniform, the particle at the last time it
// falls to under the final normalised weights, its genealogy traced back.
//
// On R's generator (threads 0) every draw is the R loop's, in its order:
// the move of all n particles (particle 0's too, which then takes the
// reference), the ancestor's draw, the n - 1 parents and at the end the
// path's uniform.  With threads, the moves and the weighing run in blocks
// on the parallel streams, seeded from two of R's uniforms at the start of
// the sweep as the filter seeds them, while the ancestors' draws, the
// resampling and the path's uniform stay on R's generator, serial in this
// thread: the chains of pgibbs() depend on its stream and n, not on the
// threads, nor on the plan that runs the chain.
//
// Gives list(path), or list(failed) saying where it stopped: a part of the
// model, "resample" (out of memory), "collapse" (every weight 0, the
// reference's too) or the filter's own "memory".
namespace detail {

// The parts of the conditional filter: init, then the transition, the
// kernel that the reference path is conditioned on.
template <class M>
struct Unguided {
  const M &model;
  static constexpr bool guided = false;
  template <class G>
  void move(Particles x, int, const Observation &, int t, double *, G &rng) const {
    if (t == 1) init_with(model, x, rng);
    else transition_with(model, x, t, rng);
  }
  void weigh(const Observation &y, ConstParticles x, int, int t, double *g) const { model.log_density(y, x, t, g); }
};

template <class M>
Rcpp::List conditional_times(const Rcpp::NumericVector &theta, const Rcpp::NumericMatrix &y, int n,
                             const Rcpp::NumericVector &reference, bool ancestors, int threads, SEXP covariates,
                             int &at) {
  const CovariateData covar(covariates);
  std::string built;  // a name the covariates lack, met before the loop, as the model's failure
  if (threw([&] { build<M>(theta, covar.view); }, built))
    return made([&] { return Rcpp::List::create(Rcpp::_["failed"] = failure("model", 0, R_NilValue, built)); });
  const M model = build<M>(theta, covar.view);
  const int d = dim_of<M>::value, nT = y.nrow(), m = y.ncol();
  const std::size_t nd = static_cast<std::size_t>(n) * d;
  const bool pinned = reference.size() > 0;
  if (n < 2) throw std::invalid_argument("the conditional filter needs 2 particles or more");
  if (pinned && reference.size() != static_cast<R_xlen_t>(nT) * d)
    throw std::invalid_argument("the reference is not a state of every time");
  if (pinned && ancestors && !has_log_transition<M>::value)
    throw std::logic_error("ancestor sampling needs the model's log_transition");
  std::vector<double> x(nd), moved(nd), g(n), lw(n), W(n), w(n), lt(n), yt(m), ref_t(d), ref_next(d);
  std::vector<std::vector<double>> past_x(nT);
  std::vector<std::vector<int>> past_parents(nT);  // those drawn at time i, the ancestors of time i + 1
  double lz = 0;
  auto stop = [&](SEXP failed) { return made([&] { return Rcpp::List::create(Rcpp::_["failed"] = failed); }); };

  Generator rng;
  std::vector<Stream> streams;
  if (threads > 0) {
    std::uint64_t seed = 0;
    for (int i = 0; i < 2; ++i) seed = seed << 32 | static_cast<std::uint64_t>(unif_rand() * 4294967296.0);
    streams = block_streams(seed, n);
  }
  const int blocks = threads > 0 ? static_cast<int>(streams.size()) : 1;
  std::vector<BlockSums> sums(blocks);
  Pool pool(std::min({threads, blocks, usable_cpus()}));
  Interrupts interrupts;
  const Unguided<M> parts{model};
  for (int i = 0; i < nT; ++i) {
    interrupts.check();
    const int t = i + 1;
    at = t;
    for (int j = 0; j < m; ++j) yt[j] = y(i, j);
    const Observation obs(yt.data(), m);
    if (pinned)
      for (int j = 0; j < d; ++j) ref_t[j] = reference[i + static_cast<std::size_t>(j) * nT];
    const double *pin = pinned ? ref_t.data() : nullptr;
    if (threads > 0) {
      if constexpr (on_streams<M>::value) {
        pool.run_runs(blocks, [&](int b) {
          const int lo = b * block_size;
          move_weigh(parts, streams[b], sums[b], x, g, lw, nullptr, nullptr, 0, lo, std::min(block_size, n - lo), n,
                     d, obs, t, pin);
        }, [&] { return interrupts.requested(); });
      } else {
        throw std::logic_error("the model's init or transition takes no generator");
      }
    } else {
      RGenerator draws;
      move_weigh(parts, draws, sums[0], x, g, lw, nullptr, nullptr, 0, 0, n, n, d, obs, t, pin);
    }
    interrupts.check();
    const Rcpp::RObject failed = blocks_failed(sums, move_name<M>(t, false), false, x, g, lw, n, d, t);
    if (Rf_length(failed)) return stop(failed);

    // Every time resamples, so no weights are carried: lw is the log-density.
    int top_k = 0;
    for (int k = 0; k < n; ++k) {
      lw[k] = g[k];
      if (g[k] > g[top_k]) top_k = k;  // the first of the largest, as which.max()
    }
    const double top = lw[top_k];
    if (top == R_NegInf) return stop(failure("collapse", t, R_NilValue, ""));
    W = lw;
    tavrin_renormalize(W.data(), n, 1);
    long double total = 0;  // sum(W), as R's sum() adds
    for (int k = 0; k < n; ++k) total += W[k];
    lz = top - std::log(W[top_k]) + std::log(static_cast<double>(total));
    past_x[i] = x;

    // Both draws in one loan of R's generator, whose state each loan
    // writes back to R and reads again.
    std::vector<int> &parents = past_parents[i];
    parents.assign(n, -1);  // a resampler out of memory writes none
    int ancestor = 0;
    bool drawn = false;
    if (pinned) {
      if constexpr (has_log_transition<M>::value) {
        if (ancestors && i < nT - 1) {
          for (int j = 0; j < d; ++j) ref_next[j] = reference[i + 1 + static_cast<std::size_t>(j) * nT];
          std::string message;
          if (threw([&] {
                model.log_transition(ConstParticles(ref_next.data(), 1, d), ConstParticles(x.data(), n, d), t + 1,
                                     lt.data());
              }, message))
            return stop(failure("log_transition", t + 1, R_NilValue, message));
          for (int k = 0; k < n; ++k) w[k] = lw[k] + lt[k];
          tavrin_renormalize(w.data(), n, 1);
          // NaN where lt holds a NaN or +Inf, or where every ancestor has weight 0.
          if (std::isnan(w[0])) return stop(failure("log_transition", t + 1, numbers_r(lt), ""));
          drawn = true;
        }
      }
    }
    rng.lend([&] {
      if (drawn) {
        ancestor = -1;
        tavrin_resample(n, w.data(), 1, &ancestor, multinomial_code);
        if (ancestor < 0) return;
      }
      if (pinned) tavrin_resample(n, W.data(), n - 1, parents.data() + 1, multinomial_code);
      else tavrin_resample(n, W.data(), n, parents.data(), multinomial_code);
    });
    if (ancestor < 0 || parents[n - 1] < 0) return stop(failure("resample", t, R_NilValue, "out of memory"));
    if (pinned) parents[0] = ancestor;
    if (i < nT - 1) {
      for (int j = 0; j < d; ++j) {
        const std::size_t c = static_cast<std::size_t>(j) * n;
        for (int k = 0; k < n; ++k) moved[c + k] = x[c + parents[k]];
      }
      x.swap(moved);
    }
  }

  // The path's particle at the last time, from the log-weights less lz as
  // the history holds them; then its parents back to the first time.
  for (int k = 0; k < n; ++k) w[k] = lw[k] - lz;
  tavrin_renormalize(w.data(), n, 1);
  double u = R::runif(0, 1);
  int k = -1;
  tavrin_inverse_cdf_weights(n, w.data(), 1, &u, &k);
  if (k < 0) return stop(failure("resample", nT, R_NilValue, "out of memory"));
  std::vector<double> path(static_cast<std::size_t>(nT) * d);
  for (int i = nT - 1; i >= 0; --i) {
    for (int j = 0; j < d; ++j) path[i + static_cast<std::size_t>(j) * nT] = past_x[i][k + static_cast<std::size_t>(j) * n];
    if (i > 0) k = past_parents[i - 1][k];
  }
  return made([&] { return Rcpp::List::create(Rcpp::_["path"] = Rcpp::NumericVector(path.begin(), path.end())); });
}
}  // namespace detail

// One sweep of particle Gibbs' conditional filter (see above): list(path),
// the path's nT x d numbers column-major, or list(failed); covariates as
// run_filter() takes them.
template <class M>
Rcpp::List conditional_r(const Rcpp::NumericVector &theta, const Rcpp::NumericMatrix &y, int n,
                         const Rcpp::NumericVector &reference, bool ancestors, int threads,
                         SEXP covariates = R_NilValue) {
  return detail::memory_guarded([&](int &now) {
    return detail::conditional_times<M>(theta, y, n, reference, ancestors, threads, covariates, now);
  });
}

// What the class has, by name, once theta has built it (an error naming
// what theta lacks, else): its dimension; whether it has a log_transition,
// an observe, a proposal; whether its init, its transition and its
// proposal take a generator (and so run on the parallel streams).
template <class M>
Rcpp::IntegerVector check_r(const Rcpp::NumericVector &theta) {
  static_assert(detail::has_proposal<M>::value || !detail::names_proposal<M>::value,
                "the model's proposal must be template <class G> void proposal(tavrin::Particles x, "
                "const tavrin::Observation &y, int t, double *log_weight, G &rng) const");
  detail::build<M>(theta);
  Rcpp::IntegerVector has = Rcpp::IntegerVector::create(
      detail::dim_of<M>::value, detail::has_log_transition<M>::value, detail::has_observe<M>::value,
      detail::has_proposal<M>::value, detail::init_draws<M, Stream>::value,
      detail::transition_draws<M, Stream>::value, detail::proposal_draws<M, Stream>::value,
      detail::reads_covariates<M>::value);
  has.attr("names") = Rcpp::CharacterVector::create("dim", "log_transition", "observe", "proposal", "init_draws",
                                                    "transition_draws", "proposal_draws", "covariates");
  return has;
}

}  // namespace tavrin

// Names the model class of the file for cpp_model().
#define TAVRIN_MODEL(Class) typedef Class tavrin_model_class;

#endif /* TAVRIN_MODEL_H */
