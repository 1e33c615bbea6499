#include <algorithm>

#include "keys.h"

// With totals that never decrease, the walk over points in drawing order
// stands after point j at the largest key so far (a NaN point leaves it
// where it is), and the walk over the sorted points writes the keys in
// ascending order, then, for the NaN points sorted last, the largest key
// again.
void finish_keys(int nU, int *ids, int descent) {
    if (!descent) {
        int k = 0;  // the cursor, which starts at particle 0
        for (int j = 0; j < nU; j++) ids[j] = k = std::max(k, ids[j]);  // kNaNKey < 0 keeps k
        return;
    }
    std::sort(ids, ids + nU);
    int nNaN = static_cast<int>(std::upper_bound(ids, ids + nU, kNaNKey) - ids);
    std::copy(ids + nNaN, ids + nU, ids);
    int top = nNaN < nU ? ids[nU - nNaN - 1] : 0;
    std::fill(ids + nU - nNaN, ids + nU, top);
}
