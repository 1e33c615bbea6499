#include <algorithm>
#include <cmath>

#include "points.h"

void sort_points(int nU, double *u) {
    double *end = std::partition(u, u + nU, [](double x) { return !std::isnan(x); });
    std::sort(u, end);
}
