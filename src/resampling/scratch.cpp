#include "../bridge/host.h"
#include "points.h"

void report_no_scratch(const char *routine) {
    REprintf("C: %s: cannot allocate scratch memory\n", routine);
}
