// The per-time work of a filter with threads, the Nile's move and weigh of
// n particles in blocks of tavrin::block_size on the blocks' own streams,
// one parallel-for a time, run by the pool of tavrin_pool.h,
// RcppParallel::parallelFor (TBB) and an OpenMP loop with a dynamic
// schedule.  bench/pool.R compiles it with Rcpp::sourceCpp().
//
// The block's body is the filter's (move_weigh_blocks() of tavrin_model.h)
// without its checks for failures, which cost the same on every scheduler:
// the move on the block's stream, log_density, the largest and smallest
// log-weight, e_k = exp(lw_k - top) and the block's weighted sums.  A run
// makes its streams and its scheduler's threads as a filter does, so that
// the cost of starting them is counted, and leaves a checksum of what the
// blocks wrote, which must be the same on every scheduler, layout and
// number of threads: each block done exactly once, on its own stream.

// [[Rcpp::depends(tavrin, dqrng, RcppParallel)]]
// [[Rcpp::plugins(cpp17, openmp)]]
#include <RcppParallel.h>
#include <omp.h>

#include "nile_model.cpp"  // inst/examples/ of the installed tavrin, on the include path
#include "spin_pool.h"

#include <chrono>

namespace {

struct Sums {
  double top, low, s, q, mean, m2;
};
struct alignas(64) PaddedSums {
  Sums s;
};
struct alignas(64) PaddedStream {
  explicit PaddedStream(const dqrng::xoshiro256plus &g) : s(g) {}
  tavrin::Stream s;
};

// The particles, weights, block sums and streams of a population, laid
// out as the filter keeps them (padded false: a stream takes 56 bytes, so
// that the streams of neighbouring blocks share cache lines, and so do
// their sums), or with each stream and each block's sums on cache lines of
// their own.  (Aligning the arrays to 64 bytes too, so that no cache line
// straddles two blocks, changed nothing measurable.)
struct Population {
  Population(int n, int steps, bool padded)
      : n(n), padded(padded), blocks((n - 1) / tavrin::block_size + 1), x(n), g(n), lw(n), W(n), y(steps) {
    if (padded) padded_sums.resize(blocks);
    else sums.resize(blocks);
    for (int t = 0; t < steps; ++t) y[t] = 1120 - 2 * t;  // near the Nile's, so that no weight underflows
  }
  void seed() {
    streams.clear();
    padded_streams.clear();
    dqrng::xoshiro256plus g0(20270104);
    chooser = tavrin::Stream(g0);
    g0.jump();
    for (int b = 0; b < blocks; ++b) {
      if (!padded) streams.emplace_back(g0);
      else padded_streams.emplace_back(g0);
      g0.jump();
    }
  }
  void block(const Nile &model, int t, int b) {
    const int lo = b * tavrin::block_size, len = std::min(tavrin::block_size, n - lo);
    const tavrin::Particles xb(x.data() + lo, len, 1, n);
    tavrin::Stream &rng = padded ? padded_streams[b].s : streams[b];
    if (t == 1) model.init(xb, rng);
    else model.transition(xb, t, rng);
    const double obs_t = y[t - 1];
    model.log_density(tavrin::Observation(&obs_t, 1), tavrin::ConstParticles(x.data() + lo, len, 1, n), t,
                      g.data() + lo);
    double *lwb = lw.data() + lo, *eb = W.data() + lo;
    double top = -HUGE_VAL, low = HUGE_VAL;
    for (int k = 0; k < len; ++k) {
      lwb[k] = g[lo + k];
      top = std::max(top, lwb[k]);
      low = std::min(low, lwb[k]);
    }
    double sum = 0, sq = 0, sx = 0, v = 0;
    for (int k = 0; k < len; ++k) {
      eb[k] = std::exp(lwb[k] - top);
      sum += eb[k];
      sq += eb[k] * eb[k];
    }
    for (int k = 0; k < len; ++k) sx += eb[k] * xb(k);
    const double mean = sx / sum;
    for (int k = 0; k < len; ++k) v += eb[k] * (xb(k) - mean) * (xb(k) - mean);
    (padded ? padded_sums[b].s : sums[b]) = {top, low, sum, sq, mean, v};
  }
  // What the filter does between two parallel-fors, in the calling thread:
  // the blocks' sums pooled, and systematic resampling of the particles by
  // their normalised weights, W_k = e_k exp(the block's top - top) / total.
  void resample() {
    double top = -HUGE_VAL, total = 0;
    for (int b = 0; b < blocks; ++b) top = std::max(top, block_sums(b).top);
    scale.resize(blocks);
    for (int b = 0; b < blocks; ++b) {
      scale[b] = std::exp(block_sums(b).top - top);
      total += block_sums(b).s * scale[b];
    }
    const double u = chooser.unif() / n;
    double running = 0;
    int k = 0;
    moved.resize(n);
    for (int b = 0; b < blocks; ++b) {
      const int lo = b * tavrin::block_size, len = std::min(tavrin::block_size, n - lo);
      const double f = scale[b] / total;
      for (int j = lo; j < lo + len; ++j) {
        running += W[j] * f;
        while (k < n && u + static_cast<double>(k) / n < running) moved[k++] = x[j];
      }
    }
    while (k < n) moved[k++] = x[n - 1];
    x.swap(moved);
  }
  const Sums &block_sums(int b) const { return padded ? padded_sums[b].s : sums[b]; }

  // What the blocks came to at the last time, in their order.
  double checksum() const {
    double c = 0;
    for (int b = 0; b < blocks; ++b) {
      const Sums &s = block_sums(b);
      c += s.top + s.low + s.s + s.q + s.mean + s.m2;
    }
    for (int k = 0; k < n; ++k) c += x[k];
    return c;
  }

  int n;
  bool padded;
  int blocks;
  std::vector<double> x, g, lw, W, y, moved, scale;
  tavrin::Stream chooser{dqrng::xoshiro256plus(0)};  // the resampling's draws
  std::vector<Sums> sums;
  std::vector<PaddedSums> padded_sums;
  std::vector<tavrin::Stream> streams;
  std::vector<PaddedStream> padded_streams;
};

struct TbbBlocks : RcppParallel::Worker {
  TbbBlocks(Population &p, const Nile &model, int t, bool empty) : p(p), model(model), t(t), empty(empty) {}
  void operator()(std::size_t begin, std::size_t end) {
    if (!empty)
      for (std::size_t b = begin; b < end; ++b) p.block(model, t, static_cast<int>(b));
  }
  Population &p;
  const Nile &model;
  int t;
  bool empty;
};

enum Scheduler { pool, pool_filter, pool_runs, pool_spin, tbb, openmp, schedulers };
const char *const scheduler_names[] = {"pool", "pool_filter", "pool_runs", "pool_spin", "tbb", "openmp"};

// Runs of blocks for each thread in pool_spin, as Pool::run_runs() makes them.
constexpr int runs_per_thread = tavrin::detail::Pool::runs_per_thread;
// How long each wait of pool_spin spins before it blocks.
constexpr int spin_us = 50;

// One run of `steps` times with `threads` threads: pool, the pool given
// them all, one block at a time; pool_filter, the pool with no more
// threads than the blocks and the processors, as the filter makes it, one
// block at a time; pool_runs, pool_filter handed runs of neighbouring
// blocks by Pool::run_runs(), as the filter hands them; pool_spin, pool_runs with waits that spin for spin_us before they
// block (spin_pool.h); TBB, which takes ranges of blocks; OpenMP, one
// block at a time.  After each parallel-for, the resampling in this thread.
// empty: blocks that do nothing and no resampling, to time the scheduler
// alone.  The seconds on the clock.
double run(Population &p, const Nile &model, Scheduler which, int threads, int steps, bool empty) {
  const auto start = std::chrono::steady_clock::now();
  p.seed();
  const int capped = std::min({threads, p.blocks, tavrin::detail::usable_cpus()});
  auto blocks = [&](int t, int from, int to) {
    if (!empty)
      for (int b = from; b < to; ++b) p.block(model, t, b);
  };
  auto between = [&] {
    if (!empty) p.resample();
  };
  if (which == tbb) {
    for (int t = 1; t <= steps; ++t) {
      TbbBlocks work(p, model, t, empty);
      RcppParallel::parallelFor(0, p.blocks, work, 1, threads);
      between();
    }
  } else if (which == openmp) {
    for (int t = 1; t <= steps; ++t) {
#pragma omp parallel for schedule(dynamic) num_threads(threads)
      for (int b = 0; b < p.blocks; ++b) blocks(t, b, b + 1);
      between();
    }
  } else if (which == pool_spin) {
    bench::SpinPool workers(capped, spin_us);
    const int per = std::max(1, p.blocks / (runs_per_thread * workers.threads()));
    for (int t = 1; t <= steps; ++t) {
      workers.run((p.blocks + per - 1) / per, [&](int r) { blocks(t, r * per, std::min(p.blocks, (r + 1) * per)); });
      between();
    }
  } else {
    tavrin::detail::Pool workers(which == pool ? threads : capped);
    for (int t = 1; t <= steps; ++t) {
      if (which == pool_runs) workers.run_runs(p.blocks, [&](int b) { blocks(t, b, b + 1); });
      else workers.run(p.blocks, [&](int b) { blocks(t, b, b + 1); });
      between();
    }
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// One round: every scheduler once, in order or reversed; the seconds of
// each run and the checksum of what its blocks wrote.
// [[Rcpp::export]]
Rcpp::List pool_round(int n, int threads, int steps, bool empty, bool reversed, bool padded) {
  const Nile model(tavrin::Parameters(Rcpp::NumericVector::create(Rcpp::_["log_q"] = std::log(1469.0),
                                                                  Rcpp::_["log_r"] = std::log(15099.0))));
  Population p(n, steps, padded);
  Rcpp::NumericVector seconds(schedulers), checksum(schedulers);
  for (int i = 0; i < schedulers; ++i) {
    const int which = reversed ? schedulers - 1 - i : i;
    seconds[which] = run(p, model, static_cast<Scheduler>(which), threads, steps, empty);
    checksum[which] = p.checksum();
  }
  const Rcpp::CharacterVector names(std::begin(scheduler_names), std::end(scheduler_names));
  seconds.names() = names;
  checksum.names() = names;
  return Rcpp::List::create(Rcpp::_["seconds"] = seconds, Rcpp::_["checksum"] = checksum);
}

// The processors this process may run on, as the filter counts them.
// [[Rcpp::export]]
int pool_usable_cpus() { return tavrin::detail::usable_cpus(); }

// The bytes of one stream, as the filter keeps them side by side.
// [[Rcpp::export]]
int pool_stream_bytes() { return static_cast<int>(sizeof(tavrin::Stream)); }
