#include "tavrin.h"
#include "write_run.h"

// Expands replicate counts into len nondecreasing ids, consuming the counts.
// Counts of 0 or less are skipped and left unchanged.  The positive counts
// must add up to at least len: rep carries no length to stop at.
// Each particle's copies are written as one run, the last particle reached
// keeping what is not needed.
int rep2id(int *rep, int len, int *ids) {
    for (int j = 0, i = 0; i < len; j++) {
        int n = rep[j] > 0 ? rep[j] : 0;
        if (n > len - i) n = len - i;
        rep[j] -= n;
        write_run(ids + i, len - i, n, j);
        i += n;
    }
    return 0;
}
