#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "scratch.h"
#include "sort_points.h"

// Points in [0, 1] are sorted through nU buckets of equal width, in expected
// linear time when they are uniform: point x goes to bucket (int)(x * nU),
// which never decreases as x grows, so the buckets taken in turn, each one
// sorted, give the ascending order.  Any other points (NaN, or outside
// [0, 1]), short arrays and scratch memory that cannot be had go to a
// comparison sort instead, with the same result.

namespace {

// Below this many points the buckets cost more than they save: std::sort
// sorts up to 16 by insertion, and beyond that its comparisons mispredict.
const int kFewPoints = 16;

// A bucket with more points than this (clustered points) is sorted by
// comparison, so that the insertion pass can never turn quadratic.
const int kFullBucket = 32;

void comparison_sort(double *first, double *last) {
    double *end = std::partition(first, last, [](double x) { return !std::isnan(x); });
    std::sort(first, end);
}

// A point in a register, with its minimum and maximum.  Where the target has
// SSE2 (every x86-64) they are its minsd and maxsd, which the compiler would
// otherwise make into branches.  lesser(x, y) is x < y ? x : y, and
// greater(y, x) is y > x ? y : x.
#if defined(__SSE2__)
typedef __m128d Held;
inline Held hold(const double *p) { return _mm_load_sd(p); }
inline void put(double *p, Held x) { _mm_store_sd(p, x); }
inline double value(Held x) { return _mm_cvtsd_f64(x); }
inline Held lesser(Held x, Held y) { return _mm_min_sd(x, y); }
inline Held greater(Held y, Held x) { return _mm_max_sd(y, x); }
#else
typedef double Held;
inline Held hold(const double *p) { return *p; }
inline void put(double *p, Held x) { *p = x; }
inline double value(Held x) { return x; }
inline Held lesser(Held x, Held y) { return x < y ? x : y; }
inline Held greater(Held y, Held x) { return y > x ? y : x; }
#endif

// Insertion sort for points that are mostly in order already, as they are
// after the buckets.  There a point lies below the one before it about one
// time in five, a branch that would mispredict each time; so the two largest
// points so far are held back, and each new point is merged with them by
// minima and maxima, without a branch.  The least of the three is written
// out, and only when it lies below the point written before it (under one
// time in a hundred) does the usual shifting loop run.  Equal points may
// trade places.
void insertion_sort(double *a, int n) {
    if (n < 2) return;
    Held top = greater(hold(a + 1), hold(a)), next = lesser(hold(a), hold(a + 1));
    for (int i = 2; i < n; i++) {  // top and next: the two largest of a[0..i-1]
        Held x = hold(a + i);
        Held y = lesser(x, top);
        top = greater(top, x);
        Held least = lesser(y, next);
        next = greater(next, y);
        put(a + i - 2, least);
        double lo = value(least);
        if (i >= 3 && lo < a[i - 3]) {
            int j = i - 2;
            for (; j > 0 && a[j - 1] > lo; j--) a[j] = a[j - 1];
            a[j] = lo;
        }
    }
    put(a + n - 2, next);
    put(a + n - 1, top);
}

// Bucket b of nU takes the points x with (int)(x * nU) == b, and the last
// one also the points equal to 1; the bucket never decreases as x grows.
inline int bucket(double x, int nU) {
    int b = static_cast<int>(x * nU);
    return b < nU ? b : nU - 1;
}

// Sorts the n points of src (all in [0, 1]) into dst through the buckets
// b0..b0 + span - 1 of nU, which hold them all; at[b - b0] comes in as the
// number of points in bucket b.  After the points are spread over the
// buckets, each is out of place only among the few points of its own
// bucket, so one insertion pass finishes the sort: far fewer mispredicted
// branches than a sort per bucket.  Overfull buckets are sorted first.
void spread(const double *src, int n, int nU, int b0, int span, int *at, double *dst) {
    int first = 0, most = 0;  // at[b] becomes the position of bucket b's first point
    for (int b = 0; b < span; b++) {
        int m = at[b];
        most = std::max(most, m);
        at[b] = first;
        first += m;
    }
    for (int i = 0; i < n; i++) dst[at[bucket(src[i], nU) - b0]++] = src[i];
    if (most > kFullBucket) {
        int lo = 0;  // now at[b] is one past bucket b's last point
        for (int b = 0; b < span; b++) {
            if (at[b] - lo > kFullBucket) std::sort(dst + lo, dst + at[b]);
            lo = at[b];
        }
    }
    insertion_sort(dst, n);
}

// Beyond this many points the buckets of a single spread no longer fit in
// the caches, and nearly every point written to them would miss: the points
// are first dealt into kSlices slices of [0, 1], each written in order, and
// each slice is then spread on its own, in cache, straight back into u.
const int kManyPoints = 1 << 17;
const int kSlices = 1024;

// Slice s is bucket s of kSlices: the slice never decreases as x grows, so
// the slices ascend, and those of slice s lie in buckets bucket(s / kSlices)
// to bucket((s + 1) / kSlices) of nU (both exact quotients).
int sort_in_slices(int nU, double *u, int *at, double *out) {
    int start[kSlices + 1] = {0};
    int in = 1;
    for (int i = 0; i < nU; i++) {
        in &= u[i] >= 0 && u[i] <= 1;  // false for NaN
        if (in) start[bucket(u[i], kSlices) + 1]++;
    }
    if (!in) return 0;
    int next[kSlices];
    for (int s = 0; s < kSlices; s++) next[s] = start[s + 1] += start[s];
    for (int i = nU - 1; i >= 0; i--) out[--next[bucket(u[i], kSlices)]] = u[i];  // next[s] ends at start[s]
    for (int s = 0; s < kSlices; s++) {
        int n = start[s + 1] - start[s];
        if (n == 0) continue;
        const double *src = out + start[s];
        int b0 = bucket(static_cast<double>(s) / kSlices, nU);
        int span = bucket(static_cast<double>(s + 1) / kSlices, nU) - b0 + 1;
        std::memset(at, 0, sizeof(int) * span);
        for (int i = 0; i < n; i++) at[bucket(src[i], nU) - b0]++;
        spread(src, n, nU, b0, span, at, u + start[s]);
    }
    return 1;
}

// The points in one spread over nU buckets, through out.
int sort_at_once(int nU, double *u, int *at, double *out) {
    std::memset(at, 0, sizeof(int) * nU);
    for (int i = 0; i < nU; i++) {
        if (!(u[i] >= 0 && u[i] <= 1)) return 0;  // false for NaN
        at[bucket(u[i], nU)]++;
    }
    spread(u, nU, nU, 0, nU, at, out);
    std::memcpy(u, out, sizeof(double) * nU);
    return 1;
}

// Gives 0, with u untouched, when some point is not in [0, 1] or there is
// no scratch memory.  The bucket counts go to scratch when it is given (nU
// ints).
int bucket_sort(int nU, double *u, int *scratch) {
    int *at = scratch ? scratch : static_cast<int *>(alloc_scratch(sizeof(int) * nU));
    double *out = static_cast<double *>(alloc_scratch(sizeof(double) * nU));
    int sorted = at && out;
    if (sorted) sorted = nU > kManyPoints ? sort_in_slices(nU, u, at, out) : sort_at_once(nU, u, at, out);
    if (!scratch) std::free(at);
    std::free(out);
    return sorted;
}

}  // namespace

void sort_points(int nU, double *u, int *scratch) {
    if (nU < kFewPoints || !bucket_sort(nU, u, scratch)) comparison_sort(u, u + nU);
}
