#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "points.h"

// Points in [0, 1] are sorted through nU buckets of equal width, in expected
// linear time when they are uniform: point x goes to bucket (int)(x * nU),
// which never decreases as x grows, so the buckets taken in turn, each one
// sorted, give the ascending order.  Any other points (NaN, or outside
// [0, 1]), short arrays and scratch memory that cannot be had go to a
// comparison sort instead, with the same result.

namespace {

// Below this many points the buckets cost more than they save.
const int kFewPoints = 64;

// A bucket with more points than this (clustered points) is sorted by
// comparison, so that the insertion pass can never turn quadratic.
const int kFullBucket = 32;

void comparison_sort(double *first, double *last) {
    double *end = std::partition(first, last, [](double x) { return !std::isnan(x); });
    std::sort(first, end);
}

void insertion_sort(double *a, int n) {
    for (int i = 1; i < n; i++) {
        double x = a[i];
        int j = i;
        for (; j > 0 && a[j - 1] > x; j--) a[j] = a[j - 1];
        a[j] = x;
    }
}

// Bucket b of nU takes the points x with (int)(x * nU) == b, and the last
// one also the points equal to 1; the bucket never decreases as x grows.
inline int bucket(double x, int nU) {
    int b = static_cast<int>(x * nU);
    return b < nU ? b : nU - 1;
}

// Gives 0, with u untouched, when some point is not in [0, 1] or there is
// no scratch memory.  After the points are spread over the buckets, each is
// out of place only among the few points of its own bucket, so one insertion
// pass over the whole array finishes the sort: far fewer mispredicted
// branches than a sort per bucket.  Overfull buckets are sorted first.  The
// bucket counts go to scratch when it is given (nU ints).
int bucket_sort(int nU, double *u, int *scratch) {
    int *at = scratch ? scratch : static_cast<int *>(std::malloc(sizeof(int) * nU));
    double *out = static_cast<double *>(std::malloc(sizeof(double) * nU));
    int sorted = at && out;
    if (sorted) std::memset(at, 0, sizeof(int) * nU);
    for (int i = 0; sorted && i < nU; i++) {
        sorted = u[i] >= 0 && u[i] <= 1;  // false for NaN
        if (sorted) at[bucket(u[i], nU)]++;
    }
    if (sorted) {
        int first = 0, most = 0;  // at[b] becomes the position of bucket b's first point
        for (int b = 0; b < nU; b++) {
            int n = at[b];
            most = std::max(most, n);
            at[b] = first;
            first += n;
        }
        for (int i = 0; i < nU; i++) out[at[bucket(u[i], nU)]++] = u[i];
        if (most > kFullBucket) {
            int lo = 0;  // now at[b] is one past bucket b's last point
            for (int b = 0; b < nU; b++) {
                if (at[b] - lo > kFullBucket) std::sort(out + lo, out + at[b]);
                lo = at[b];
            }
        }
        insertion_sort(out, nU);
        std::memcpy(u, out, sizeof(double) * nU);
    }
    if (!scratch) std::free(at);
    std::free(out);
    return sorted;
}

}  // namespace

void sort_points(int nU, double *u, int *scratch) {
    if (nU < kFewPoints || !bucket_sort(nU, u, scratch)) comparison_sort(u, u + nU);
}
