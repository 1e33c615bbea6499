// residual_resample on weights of any values, any scheme code, scripted draws.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int scheme = in.ConsumeIntegralInRange(0, 4);
    Resampling r(in);

    FUZZ_CHECK(residual_resample(r.nW, r.w.p, r.nI, r.ids.p, scheme) == 0);
    check_residual(scheme, r.nW, r.nI, r.ids.p);
    return 0;
}
