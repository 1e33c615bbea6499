// rep2id on counts of any values whose positive part adds up to at least len.
#include "fuzz.h"

using namespace fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);
    Array<int> rep(in.ConsumeIntegralInRange(1, 64));
    int64_t positive = 0;
    for (int j = 0; j < rep.n; j++) {
        rep[j] = in.ConsumeBool() ? in.ConsumeIntegralInRange(-2, 5) : in.ConsumeIntegral<int>();
        positive += std::max(rep[j], 0);
    }
    int len = any_count(in, static_cast<int>(std::min<int64_t>(positive, 4096)));
    Array<int> ids(len);
    std::vector<int> before = rep.copy();

    FUZZ_CHECK(rep2id(rep.p, len, ids.p) == 0);

    // Particle j appears rep[j] times in order, its count going down by as
    // much; counts of 0 or less are skipped and kept; positive counts before
    // the last particle reached are used up; nothing past it changes.
    check_ids(ids.p, ids.n, rep.n, true);
    int last = ids.n ? ids[ids.n - 1] : -1;
    std::vector<int64_t> used(rep.n, 0);
    for (int j = 0; j < ids.n; j++) used[ids[j]]++;
    for (int j = 0; j < rep.n; j++) {
        FUZZ_CHECK(rep[j] == before[j] - used[j]);
        if (before[j] <= 0 || j > last) FUZZ_CHECK(used[j] == 0);
        if (before[j] > 0 && j < last) FUZZ_CHECK(rep[j] == 0);
    }
    return 0;
}
