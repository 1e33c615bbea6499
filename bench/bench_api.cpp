// A call through tavrin_api.h, as another package makes it, against a
// direct call of the same routine compiled into this binary from the same
// translation unit as the package (src/tavrin.cpp, R's compiler flags).
// The header call goes into the tavrin.so that library(tavrin) loads into
// the embedded R; both draw from R's generator.
//
// Each iteration times both calls, in an order that alternates, on the same
// fresh weights (copied in untimed): systematic resampling of N ids from N
// weights, one call timed at a time, and the ESS of N weights, a batch of
// calls timed at a time (one call at N = 100 is as short as the clock's own
// cost).  The counter "x direct" is header time over direct time; each
// benchmark is repeated and the median ratio judged.
#include <benchmark/benchmark.h>

#include <Rinternals.h>
#include <R_ext/Parse.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "embedded_r.h"
#include "tavrin.h"
#include "tavrin_api.h"

namespace {

const double kTarget = 1.05;  // header time over direct time, at most
// Repetitions of each benchmark, whose median ratio is judged: the machine
// is shared, and a single run of either call varies by several percent.
const int kRepetitions = 9;

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

std::vector<double> weights(int n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::exponential_distribution<double> rexp;
    std::vector<double> w(n);
    double sum = 0;
    for (double &x : w) sum += x = rexp(rng);
    for (double &x : w) x /= sum;
    return w;
}

// Times direct() and header() once each per iteration, alternating which
// goes first, with prepare() untimed before each.
template <class Prepare, class Direct, class Header>
void pair(benchmark::State &state, int batch, Prepare prepare, Direct direct, Header header) {
    double t[2] = {0, 0};
    long k = 0;
    for (auto _ : state) {
        for (int side : {int(k & 1), int(!(k & 1))}) {
            prepare();
            auto t0 = std::chrono::steady_clock::now();
            if (side == 0) direct(); else header();
            t[side] += seconds(t0, std::chrono::steady_clock::now());
        }
        ++k;
    }
    double calls = static_cast<double>(state.iterations()) * batch;
    state.counters["direct ns"] = 1e9 * t[0] / calls;
    state.counters["header ns"] = 1e9 * t[1] / calls;
    state.counters["x direct"] = t[1] / t[0];
}

void BM_systematic(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    std::vector<double> fresh = weights(n, n), w(n);
    std::vector<int> ids(n);
    pair(state, 1,
         [&] { std::copy(fresh.begin(), fresh.end(), w.begin()); },  // w becomes running sums
         [&] { systematic_resample(n, w.data(), n, ids.data()); benchmark::DoNotOptimize(ids.data()); },
         [&] { tavrin_systematic_resample(n, w.data(), n, ids.data()); benchmark::DoNotOptimize(ids.data()); });
}

void BM_ess(benchmark::State &state) {
    int n = static_cast<int>(state.range(0));
    int batch = std::max(1, 10000 / n);
    std::vector<double> w = weights(n, n);
    double sink = 0;
    pair(state, batch, [] {},
         [&] { for (int b = 0; b < batch; ++b) sink += ess(n, w.data()); },
         [&] { for (int b = 0; b < batch; ++b) sink += tavrin_ess(n, w.data()); });
    benchmark::DoNotOptimize(sink);
}

// The console table, then the verdict on the target.
class Verdict : public benchmark::ConsoleReporter {
  public:
    Verdict() : ConsoleReporter(OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs)
            if (!r.error_occurred && r.aggregate_name == "median")
                rows_.push_back({r.run_name.function_name + "/" + r.run_name.args, r.counters.at("x direct")});
    }
    void print() const {
        std::printf("\ncall through tavrin_api.h over direct call, median of %d repetitions (target: <= %.2f):\n",
                    kRepetitions, kTarget);
        for (const auto &row : rows_)
            std::printf("  %-32s %.3f  %s\n", row.first.c_str(), row.second,
                        row.second <= kTarget ? "met" : "NOT MET");
    }

  private:
    std::vector<std::pair<std::string, double>> rows_;
};

}  // namespace

int main(int argc, char **argv) {
    start_embedded_r();
    ParseStatus status;
    SEXP call = PROTECT(R_ParseVector(Rf_mkString("loadNamespace('tavrin')"), 1, &status, R_NilValue));
    int failed = 0;
    R_tryEval(VECTOR_ELT(call, 0), R_GlobalEnv, &failed);
    UNPROTECT(1);
    if (failed) {
        std::fprintf(stderr, "bench_api: tavrin is not installed where R_LIBS points\n");
        return 1;
    }

    for (auto *b : {benchmark::RegisterBenchmark("systematic", BM_systematic),
                    benchmark::RegisterBenchmark("ess", BM_ess)})
        b->Arg(100)->Arg(10000)->MinTime(0.2)->Repetitions(kRepetitions)->ReportAggregatesOnly(true);
    return run_and_judge<Verdict>(argc, argv);
}
