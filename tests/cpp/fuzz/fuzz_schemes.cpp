// The three basic schemes on weights of any values, with scripted draws.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int scheme = in.ConsumeIntegralInRange(1, 3);
    int nI = any_count(in, 1024);
    int nW = nI >= 1 ? in.ConsumeIntegralInRange(1, 256) : any_count(in, 256);
    Array<double> w(nW);
    Array<int> ids(nI);
    fill_weights(in, w);
    script_draws(in, nI);
    std::vector<double> w_before = w.copy();

    int (*const run[])(int, double *, int, int *) = {stratified_resample, multinomial_resample,
                                                      systematic_resample};
    FUZZ_CHECK(run[scheme - 1](nW, w.p, nI, ids.p) == 0);
    check_scheme(scheme, nW, w.p, w_before, nI, ids.p);
    return 0;
}
