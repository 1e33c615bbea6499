#include <cstdlib>

#include "tavrin.h"
#include "../bridge/host.h"
#include "points.h"

// One uniform offset in [0, 1/nI], then nI points a step of 1/nI apart.
// Exactly one draw is made, also when nI is 0 or less (the offset is then
// never used).
int systematic_resample(int nW, double *w, int nI, int *ids) {
    double step = 1.0 / nI;
    GetRNGstate();  // the draw below continues R's stream
    double u0 = Rf_runif(0, step);
    PutRNGstate();  // R's stream has advanced past the one draw
    double *u = static_cast<double *>(std::malloc(sizeof(double) * (nI > 0 ? nI : 1)));
    if (!u) {
        report_no_scratch("systematic_resample");
        return 0;
    }
    u[0] = u0;
    for (int i = 1; i < nI; i++) u[i] = u[i - 1] + step;
    inverse_cdf_weights(nW, w, nI, u, ids);
    std::free(u);
    return 0;
}
