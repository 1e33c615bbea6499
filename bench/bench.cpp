// The six resampling methods at N = 1e4 to 1e7 particles (N indices from N
// weights), each beside the floor: a plain left-to-right running-sum pass,
// cumulative_sum, over the same weights in the same iteration.  The running
// sum is a chain of dependent additions that every method has to make.
//
// The library is linked against libR and runs inside an embedded R, so the
// draws are R's own: Rf_runif on R's default generator, and GetRNGstate and
// PutRNGstate on .Random.seed, costing what they cost in the package.
//
// Every iteration takes the next vector from a pool of distinct normalised
// rexp weights (copied in untimed), so the branch predictor never sees the
// same weights twice in a row.  Times are wall-clock, per particle.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "embedded_r.h"
#include "tavrin.h"

namespace {

const char *kMethods[] = {"stratified", "multinomial", "systematic", "residual-stratified",
                          "residual-multinomial", "residual-systematic"};

// Targets for systematic resampling: at most this many floors per particle,
// and at most this growth of the time per particle from 1e4 to 1e7.
const double kFloors = 6, kGrowth = 2;

struct Pool {
    std::vector<std::vector<double>> w;
    size_t next = 0;
    explicit Pool(int n) {
        std::mt19937_64 rng(n);
        std::exponential_distribution<double> rexp;
        // Enough vectors that a pass over the pool is millions of weights.
        w.resize(std::max(3, std::min(64, (1 << 22) / n)), std::vector<double>(n));
        for (auto &v : w) {
            double sum = 0;
            for (double &x : v) sum += x = rexp(rng);
            for (double &x : v) x /= sum;
        }
    }
    const std::vector<double> &take() { return w[next++ % w.size()]; }
};

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

void BM_resample(benchmark::State &state, int method) {
    int n = static_cast<int>(state.range(0));
    Pool pool(n);
    std::vector<double> w(n);
    std::vector<int> ids(n);
    double spent = 0, floor = 0;
    for (auto _ : state) {
        const std::vector<double> &fresh = pool.take();
        std::copy(fresh.begin(), fresh.end(), w.begin());
        auto t0 = std::chrono::steady_clock::now();
        cumulative_sum(n, w.data());
        auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(w.data());
        std::copy(fresh.begin(), fresh.end(), w.begin());
        auto t2 = std::chrono::steady_clock::now();
        resample(n, w.data(), n, ids.data(), method);
        auto t3 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ids.data());
        floor += seconds(t0, t1);
        spent += seconds(t2, t3);
        state.SetIterationTime(seconds(t2, t3));
    }
    double per = 1e9 / (static_cast<double>(n) * state.iterations());
    state.counters["ns/particle"] = spent * per;
    state.counters["floor ns"] = floor * per;
    state.counters["x floor"] = spent / floor;
}

// The console table as usual, then the verdict on the two targets for
// systematic resampling.
class Verdict : public benchmark::ConsoleReporter {
  public:
    Verdict() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (r.run_name.function_name == "systematic" && !r.error_occurred)
                systematic_[std::stol(r.run_name.args)] = {r.counters.at("ns/particle"), r.counters.at("x floor")};
    }

    void print() const {
        if (systematic_.empty()) return;
        std::printf("\nsystematic resampling, C level (targets: <= %g x floor at every N, time per particle "
                    "from the smallest to the largest N grows <= %gx):\n", kFloors, kGrowth);
        for (const auto &[n, r] : systematic_) {
            std::printf("  N = %-9ld %6.2f ns/particle  %5.2f x floor  %s\n", n, r.ns, r.floors,
                        r.floors <= kFloors ? "met" : "NOT MET");
        }
        double growth = systematic_.rbegin()->second.ns / systematic_.begin()->second.ns;
        std::printf("  growth %ld -> %ld: %.2fx  %s\n", systematic_.begin()->first, systematic_.rbegin()->first,
                    growth, growth <= kGrowth ? "met" : "NOT MET");
    }

  private:
    struct Result { double ns, floors; };
    std::map<long, Result> systematic_;
};

}  // namespace

int main(int argc, char **argv) {
    start_embedded_r();

    for (int m = 0; m < 6; m++)
        benchmark::RegisterBenchmark(kMethods[m], BM_resample, m + 1)
            ->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(10000000)
            ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(0.3);
    return run_and_judge<Verdict>(argc, argv);
}
