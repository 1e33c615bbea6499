// What both benchmark binaries share: the library runs inside an embedded R,
// so that its draws are R's own and cost what they cost in the package, and
// each binary judges its runs with a reporter of its own.
#ifndef TAVRIN_BENCH_EMBEDDED_R_H
#define TAVRIN_BENCH_EMBEDDED_R_H

#include <benchmark/benchmark.h>
#include <Rembedded.h>

#include <cstdlib>

// Starts R from the R home the build found, unless R_HOME names another.
inline void start_embedded_r() {
    setenv("R_HOME", TAVRIN_R_HOME, 0);
    char r0[] = "R", r1[] = "--vanilla", r2[] = "--silent";
    char *rargv[] = {r0, r1, r2};
    Rf_initEmbeddedR(3, rargv);
}

// Runs the registered benchmarks through a Verdict (a reporter that also
// prints the targets met), then ends R.
template <class Verdict>
int run_and_judge(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Verdict verdict;
    benchmark::RunSpecifiedBenchmarks(&verdict);
    verdict.print();
    benchmark::Shutdown();
    Rf_endEmbeddedR(0);
    return 0;
}

#endif
