#include <cstdlib>
#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "../bridge/host.h"
#include "scratch.h"

// A large scratch array is written from end to end once per call, and on a
// fresh 4 KB page each first write costs a page fault, which can cost more
// than the work on the page.  Where the system offers 2 MB pages, a large
// array is asked for on a 2 MB boundary and marked for them, so that it
// faults 512 times less often.  The memory is released with free().
namespace {
const size_t kHugePage = size_t(2) << 20;
const size_t kLargeScratch = 2 * kHugePage;
}  // namespace

void *alloc_scratch(size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    void *p = nullptr;
    if (bytes >= kLargeScratch) {
        if (posix_memalign(&p, kHugePage, bytes) != 0) return nullptr;
        madvise(p, bytes, MADV_HUGEPAGE);  // only a hint: without it the pages stay small
        return p;
    }
#endif
    return std::malloc(bytes > 0 ? bytes : 1);
}

void report_no_scratch(const char *routine) {
    REprintf("C: %s: cannot allocate scratch memory\n", routine);
}
