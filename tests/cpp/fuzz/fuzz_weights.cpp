// renormalize and the three diagnostics on weights of any values.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int len = any_count(in, 256);
    int log_scale = in.ConsumeBool() ? 0 : in.ConsumeIntegral<int>();
    Array<double> w(len);
    for (int k = 0; k < w.n; k++) w[k] = any_double(in);
    std::vector<double> before = w.copy();

    // The diagnostics read only; nothing gives plus infinity, -0 and NaN.
    double e = ess(len, w.p), v = cov2(len, w.p), h = entropy(len, w.p);
    FUZZ_CHECK(unchanged(w.p, before));
    FUZZ_CHECK(std::isnan(e) || e >= 0);
    if (len <= 0) FUZZ_CHECK(e == kInf && std::isnan(v) && h == 0 && std::signbit(h));

    renormalize(w.p, len, log_scale);
    if (log_scale == 0) {
        // Each weight divided by their plain left-to-right sum.
        double s = 0;
        for (double x : before) s += x;
        for (int k = 0; k < w.n; k++) FUZZ_CHECK(same(w[k], before[k] / s));
    } else if (std::all_of(before.begin(), before.end(), [](double x) { return std::isfinite(x); })) {
        // Finite log-weights cannot overflow: the largest becomes 1 before
        // the division, so every weight lands in [0, 1].
        for (int k = 0; k < w.n; k++) FUZZ_CHECK(w[k] >= 0 && w[k] <= 1);
    }
    return 0;
}
