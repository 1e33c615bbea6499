#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "scratch.h"
#include "write_run.h"
#include "../weights/divide_by_sum.h"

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

// The sum of the counts, in 64 bits so that it cannot overflow, and in *sum
// the sum of the remainders, left to right as renormalize sums them; sets
// *neg when some count is negative (a negative weight, or a negative nI).
int64_t count_copies(int nW, const double *w, int nI, double *sum, bool *neg) {
    int64_t det = 0;
    int below = 0;
    double s = 0;
    for (int k = 0; k < nW; k++) {
        double scaled = nI * w[k];
        int r = replicate_count(scaled);
        s += scaled - r;
        det += r;
        below |= r < 0;
    }
    *sum = s;
    *neg = below;
    return det;
}

// The deterministic copies when no count is negative, once their number nDet
// and the sum of the remainders are known: each count is written at once as
// a run of ids (the first nDet of them), and each weight becomes its
// remainder divided by the sum, as renormalize divides it.
void copies_in_runs(int nW, double *w, int nI, int nDet, int *ids, double sum) {
    int at = 0;  // ids written
    for (int k = 0; k < nW; k++) {
        double scaled = nI * w[k];
        int r = replicate_count(scaled);
        w[k] = (scaled - r) / sum;
        int n = r < nDet - at ? r : nDet - at;
        write_run(ids + at, nDet - at, n, k);
        at += n;
    }
}

// The copies when some count is negative: the counts are kept apart until
// the block is written, since a negative count may come after the positive
// ones that fill it.  The remainders are then normalised.
void copies_counted(int nW, double *w, int nI, int nDet, int *rep, int *ids, double sum) {
    for (int k = 0; k < nW; k++) {
        double scaled = nI * w[k];
        rep[k] = replicate_count(scaled);
        w[k] = scaled - rep[k];
    }
    rep2id(rep, nDet, ids);  // the positive counts add up to at least nDet
    divide_by_sum(w, nW, sum);
}

}  // namespace

// Deterministic copies first: particle k gets the whole part of nI * w[k].
// The nR = nI - det indices left are drawn from the normalised remainders by
// the chosen scheme.  w ends as the remainders' running sums (or, when no
// scheme runs, as the normalised remainders).  Only a negative count needs
// scratch memory (the counts); when it cannot be had, nothing is written,
// neither w nor ids.  When the scheme cannot have its own, the ids of the
// deterministic copies are written and no other.
int residual_resample(int nW, double *w, int nI, int *ids, int scheme) {
    bool neg;
    double sum;
    int64_t det = count_copies(nW, w, nI, &sum, &neg);
    int *rep = nullptr;
    if (neg) {
        rep = static_cast<int *>(alloc_scratch(sizeof(int) * nW));
        if (!rep) {
            report_no_scratch("residual_resample");
            return 0;
        }
    }
    // The counts ask for more copies than ids can hold (weights adding up to
    // more than 1, or a negative nI): ids gets the start of the
    // deterministic block and nothing is drawn.  Negative counts can make
    // the sum negative too: then there is no deterministic block, and the
    // remainder fills all nI ids, not nI - det of them from before ids.
    bool too_many = det > nI;
    if (too_many) REprintf("C: residual_resample: too many deterministic reps\n");
    int nDet = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(det, nI)));
    if (neg) {
        copies_counted(nW, w, nI, nDet, rep, ids, sum);
        std::free(rep);
    } else {
        copies_in_runs(nW, w, nI, nDet, ids, sum);
    }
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
