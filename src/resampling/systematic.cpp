#include "tavrin.h"
#include "../bridge/host.h"
#include "walk.h"

// One uniform offset in [0, 1/nI], then nI points a step of 1/nI apart, each
// the previous one plus the step.  Exactly one draw is made, also when nI is
// 0 or less (the offset is then never used).  The points ascend, so the
// mapping needs no sort, and they are made as the walk reaches them.
int systematic_resample(int nW, double *w, int nI, int *ids) {
    double step = 1.0 / nI;
    GetRNGstate();  // the draw below continues R's stream
    double u0 = Rf_runif(0, step);
    PutRNGstate();  // R's stream has advanced past the one draw
    walk_steps(nW, w, nI, u0, step, ids);
    return 0;
}
