#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "points.h"

namespace {

// The whole part of an expected count, truncated toward zero.  Products that
// no int can hold saturate at INT_MAX or INT_MIN, and NaN counts as 0, so no
// weight can make the conversion undefined; for weights adding up to 1 and a
// count nI none of these cases occur.
int replicate_count(double scaled) {
    if (std::isnan(scaled)) return 0;
    if (scaled >= 2147483648.0) return INT_MAX;
    if (scaled <= -2147483649.0) return INT_MIN;
    return static_cast<int>(scaled);
}

}  // namespace

// Deterministic copies first: particle k gets the whole part of nI * w[k].
// The nR = nI - det indices left are drawn from the normalised remainders by
// the chosen scheme.  w ends as the remainders' running sums (or, when no
// scheme runs, as the normalised remainders).
int residual_resample(int nW, double *w, int nI, int *ids, int scheme) {
    int *rep = static_cast<int *>(std::malloc(sizeof(int) * (nW > 0 ? nW : 1)));
    if (!rep) {
        report_no_scratch("residual_resample");
        return 0;
    }
    int64_t det = 0;  // sum of the counts; 64 bits, so it cannot overflow
    for (int k = 0; k < nW; k++) {
        double scaled = nI * w[k];
        rep[k] = replicate_count(scaled);
        w[k] = scaled - rep[k];
        det += rep[k];
    }

    // The counts ask for more copies than ids can hold (weights adding up to
    // more than 1, or a negative nI): fill what ids has room for with the
    // start of the deterministic block and draw nothing.  Negative weights
    // give negative counts, and their sum can be negative too: then there is
    // no deterministic block, and the remainder fills all nI ids, not
    // nI - det of them from before the start of ids.
    bool too_many = det > nI;
    if (too_many) REprintf("C: residual_resample: too many deterministic reps\n");
    int nDet = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(det, nI)));
    rep2id(rep, nDet, ids);  // the positive counts add up to at least nDet
    std::free(rep);

    if (nW >= 1) renormalize(w, nW, 0);
    if (too_many) return 0;

    int nR = nI - nDet;
    switch (scheme) {
    case 1: stratified_resample(nW, w, nR, ids + nDet); break;
    case 2: multinomial_resample(nW, w, nR, ids + nDet); break;
    case 3: systematic_resample(nW, w, nR, ids + nDet); break;
    default:
        REprintf("C: residual_resample: no match for residual resampling function\n");
    }
    return 0;
}
