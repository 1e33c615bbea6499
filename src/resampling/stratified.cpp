#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "points.h"

// One uniform point in each of nI equal slices of [0, 1].  The points come
// out nondecreasing, so the mapping does not sort them.
int stratified_resample(int nW, double *w, int nI, int *ids) {
    GetRNGstate();  // the draws below continue R's stream
    double *u = static_cast<double *>(std::malloc(sizeof(double) * (nI > 0 ? nI : 1)));
    if (!u) {
        PutRNGstate();
        report_no_scratch("stratified_resample");
        return 0;
    }
    for (int i = 0; i < nI; i++)
        u[i] = Rf_runif(static_cast<double>(i) / nI, static_cast<double>(i + 1) / nI);
    PutRNGstate();  // R's stream has advanced past the nI draws
    inverse_cdf_weights(nW, w, nI, u, ids);
    std::free(u);
    return 0;
}
