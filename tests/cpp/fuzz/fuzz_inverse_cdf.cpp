// inverse_cdf_weights on weights and points of any values.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    int nU = any_count(in, 512);
    int nW = nU >= 1 ? in.ConsumeIntegralInRange(1, 256) : any_count(in, 256);
    Array<double> w(nW), u(nU);
    Array<int> ids(nU);
    fill_weights(in, w);
    for (int j = 0; j < u.n; j++) u[j] = any_double(in);
    if (in.ConsumeBool()) {  // points already in order, NaN last
        double *end = std::partition(u.p, u.p + u.n, [](double x) { return !std::isnan(x); });
        std::sort(u.p, end);
    }
    std::vector<double> w_before = w.copy(), u_before = u.copy();

    FUZZ_CHECK(inverse_cdf_weights(nW, w.p, nU, u.p, ids.p) == 0);

    check_running_sums(w.p, w_before);
    check_ids(ids.p, ids.n, nW, true);

    // The points are the same values, untouched if they were in order, else
    // sorted with the non-NaN points ascending; the ids are the walk's.
    auto sorted_bits = [](std::vector<double> v) {
        std::vector<uint64_t> b;
        for (double x : v) b.push_back(bits(x));
        std::sort(b.begin(), b.end());
        return b;
    };
    FUZZ_CHECK(sorted_bits(u.copy()) == sorted_bits(u_before));
    bool in_order = true;
    for (int j = 1; j < u.n; j++) in_order = in_order && !(u_before[j - 1] > u_before[j]);
    if (in_order) FUZZ_CHECK(unchanged(u.p, u_before));
    double last = -kInf;
    for (int j = 0; j < u.n; j++) {
        if (!std::isnan(u[j])) {
            if (!in_order) FUZZ_CHECK(last <= u[j]);
            last = u[j];
        }
    }
    check_walk(ids.p, w.p, nW, u.copy());
    return 0;
}
