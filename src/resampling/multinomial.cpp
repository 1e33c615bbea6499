#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "scratch.h"

// nI independent uniform points on [0, 1]; the mapping sorts them (through
// buckets, in expected linear time), so the ids come out nondecreasing.
// The points are kept in scratch memory when there is a particle to map
// them to; if it cannot be had, the bracket is closed and no id is written.
int multinomial_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    if (nW < 1 || nI < 1) {  // no point to map: the draws only advance R's stream
        for (int i = 0; i < nI; i++) Rf_runif(0, 1);
        PutRNGstate();
        cumulative_sum(nW, w);  // w is left as its running sums all the same
        return 0;
    }
    double *u = static_cast<double *>(alloc_scratch(sizeof(double) * nI));
    if (!u) {
        PutRNGstate();
        report_no_scratch("multinomial_resample");
        return 0;
    }
    for (int i = 0; i < nI; i++) u[i] = Rf_runif(0, 1);
    PutRNGstate();  // R's stream has advanced past the nI draws
    inverse_cdf_weights(nW, w, nI, u, ids);
    std::free(u);
    return 0;
}
