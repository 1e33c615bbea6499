// The three basic schemes on weights of any values, with scripted draws.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int scheme = in.ConsumeIntegralInRange(1, 3);
    Resampling r(in);
    std::vector<double> w_before = r.w.copy();

    int (*const run[])(int, double *, int, int *) = {stratified_resample, multinomial_resample,
                                                      systematic_resample};
    FUZZ_CHECK(run[scheme - 1](r.nW, r.w.p, r.nI, r.ids.p) == 0);
    check_scheme(scheme, r.nW, r.w.p, w_before, r.nI, r.ids.p);
    return 0;
}
