// The dispatcher with any method code: codes 1 to 6 keep the promises of
// their routine, every other code touches nothing.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int method = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(-1, 8);
    Resampling r(in);
    int nW = r.nW, nI = r.nI;
    std::vector<double> w_before = r.w.copy();

    FUZZ_CHECK(resample(nW, r.w.p, nI, r.ids.p, method) == 0);
    if (method >= 1 && method <= 3) {
        check_scheme(method, nW, r.w.p, w_before, nI, r.ids.p);
    } else if (method >= 4 && method <= 6) {
        check_residual(method - 3, nW, nI, r.ids.p);
    } else {
        FUZZ_CHECK(standin::calls().empty());
        FUZZ_CHECK(unchanged(r.w.p, w_before));
        for (int j = 0; j < r.ids.n; j++) FUZZ_CHECK(r.ids[j] == kUnwritten);
    }
    return 0;
}
