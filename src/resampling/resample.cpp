#include "tavrin.h"

// Runs the resampling method with the given code; other codes do nothing.
int resample(int nW, double *w, int nI, int *ids, int method) {
    switch (method) {
    case 1: return stratified_resample(nW, w, nI, ids);
    case 2: return multinomial_resample(nW, w, nI, ids);
    case 3: return systematic_resample(nW, w, nI, ids);
    case 4: return residual_resample(nW, w, nI, ids, 1);
    case 5: return residual_resample(nW, w, nI, ids, 2);
    case 6: return residual_resample(nW, w, nI, ids, 3);
    default: return 0;
    }
}
