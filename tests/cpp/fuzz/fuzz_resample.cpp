// The dispatcher with any method code: codes 1 to 6 keep the promises of
// their routine, every other code touches nothing.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int method = in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange(-1, 8);
    int nI = any_count(in, 1024);
    int nW = nI >= 1 ? in.ConsumeIntegralInRange(1, 256) : any_count(in, 256);
    Array<double> w(nW);
    Array<int> ids(nI);
    fill_weights(in, w);
    for (int j = 0; j < ids.n; j++) ids[j] = kUnwritten;
    script_draws(in, nI);
    std::vector<double> w_before = w.copy();

    FUZZ_CHECK(resample(nW, w.p, nI, ids.p, method) == 0);
    if (method >= 1 && method <= 3) {
        check_scheme(method, nW, w.p, w_before, nI, ids.p);
    } else if (method >= 4 && method <= 6) {
        check_residual(method - 3, nW, nI, ids.p);
    } else {
        FUZZ_CHECK(standin::calls().empty());
        FUZZ_CHECK(unchanged(w.p, w_before));
        for (int j = 0; j < ids.n; j++) FUZZ_CHECK(ids[j] == kUnwritten);
    }
    return 0;
}
