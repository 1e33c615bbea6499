#include "tavrin.h"

// Expands replicate counts into len nondecreasing ids, consuming the counts.
// Counts of 0 or less are skipped and left unchanged.  The positive counts
// must add up to at least len: rep carries no length to stop at.
int rep2id(int *rep, int len, int *ids) {
    int j = 0;
    for (int i = 0; i < len;) {
        if (rep[j] > 0) {
            rep[j]--;
            ids[i++] = j;
        } else {
            j++;
        }
    }
    return 0;
}
