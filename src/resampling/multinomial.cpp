#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "scratch.h"

// nI independent uniform points on [0, 1]; the mapping sorts them (through
// buckets, in expected linear time), so the ids come out nondecreasing.
int multinomial_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    double *u = static_cast<double *>(alloc_scratch(sizeof(double) * (nI > 0 ? nI : 1)));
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
