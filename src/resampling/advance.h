// How far the walk's cursor steps for one point, over running totals that
// never decrease: several totals compared at a time instead of a branch per
// particle.
#ifndef TAVRIN_ADVANCE_H
#define TAVRIN_ADVANCE_H

// The cursor after point x, from cursor k: the totals below x come first,
// so counting four of them at a time finds how far the walk steps.  A NaN x
// counts none.
inline int advance(const double *c, int last, int k, double x) {
    // k + 4 stays a particle even when all four totals lie below x (a point
    // above the last total, which rounding allows): the walk stops at last.
    while (k < last - 3) {
        int a = (c[k] < x) + (c[k + 1] < x) + (c[k + 2] < x) + (c[k + 3] < x);
        k += a;
        if (a < 4) return k;
    }
    while (k < last && c[k] < x) k++;
    return k;
}

// More than two particles to a point: the walk then steps with advance_far.
inline bool sparse(int last, int nU) { return static_cast<long long>(last) > 2LL * nU; }

// advance for points sparse among the particles (several particles a point
// on average): eight totals at a time, so a long step is rarely split.
inline int advance_far(const double *c, int last, int k, double x) {
    while (k < last - 7) {
        int a = (c[k] < x) + (c[k + 1] < x) + (c[k + 2] < x) + (c[k + 3] < x) +
                (c[k + 4] < x) + (c[k + 5] < x) + (c[k + 6] < x) + (c[k + 7] < x);
        k += a;
        if (a < 8) return k;
    }
    return advance(c, last, k, x);
}

#endif
