// residual_resample on weights of any values, any scheme code, scripted draws.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int scheme = in.ConsumeIntegralInRange(0, 4);
    int nI = any_count(in, 1024);
    int nW = nI >= 1 ? in.ConsumeIntegralInRange(1, 256) : any_count(in, 256);
    Array<double> w(nW);
    Array<int> ids(nI);
    fill_weights(in, w);
    for (int j = 0; j < ids.n; j++) ids[j] = kUnwritten;
    script_draws(in, nI);

    FUZZ_CHECK(residual_resample(nW, w.p, nI, ids.p, scheme) == 0);
    check_residual(scheme, nW, nI, ids.p);
    return 0;
}
