// Host adapter for the package build: R provides the four host services.
// Including R's declarations beside ours makes the compiler check that the
// library calls them with R's own signatures.
#define R_NO_REMAP
#define R_NO_REMAP_RMATH
#include <R.h>
#include <Rmath.h>

#include "host.h"
