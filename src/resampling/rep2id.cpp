#include "tavrin.h"

// Expands replicate counts into len nondecreasing ids, consuming the counts.
// Counts of 0 or less are skipped and left unchanged.  The positive counts
// must add up to at least len: rep carries no length to stop at.
// Each particle's copies are written as one run, the last particle reached
// keeping what is not needed.  Runs of a few copies each, of unpredictable
// length, cost a mispredicted branch apiece when written one by one; so
// while there is room, four copies are written whatever the run's length,
// and the next run overwrites those beyond it.
int rep2id(int *rep, int len, int *ids) {
    for (int j = 0, i = 0; i < len; j++) {
        int n = rep[j] > 0 ? rep[j] : 0;
        if (n > len - i) n = len - i;
        rep[j] -= n;
        int t = 0;
        if (len - i >= 4) {
            ids[i] = ids[i + 1] = ids[i + 2] = ids[i + 3] = j;
            t = 4;
        }
        for (; t < n; t++) ids[i + t] = j;
        i += n;
    }
    return 0;
}
