// Scratch memory for one call of a resampling routine.
#ifndef TAVRIN_SCRATCH_H
#define TAVRIN_SCRATCH_H

#include <cstddef>

// Scratch memory for one call, released with std::free; nullptr when there
// is none.  Large arrays come on pages that fault in seldom.
void *alloc_scratch(size_t bytes);

// Prints "C: <routine>: cannot allocate scratch memory" on R's console.
void report_no_scratch(const char *routine);

#endif
