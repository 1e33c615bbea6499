// R builds the whole library as this one translation unit: R links with the
// C++ linker only when C++ sources sit at the top of src/, and it would see
// no sources here at all if they lived only in the subfolders.  CMake
// compiles the same files one by one.
#include "bridge/resampling_R.cpp"
#include "bridge/weights_R.cpp"
#include "resampling/order.cpp"
#include "resampling/cumulative_sum.cpp"
#include "resampling/rep2id.cpp"
#include "resampling/sort_points.cpp"
#include "resampling/scratch.cpp"
#include "resampling/walk.cpp"
#include "resampling/inverse_cdf.cpp"
#include "resampling/stratified.cpp"
#include "resampling/multinomial.cpp"
#include "resampling/systematic.cpp"
#include "resampling/residual.cpp"
#include "resampling/resample.cpp"
#include "weights/renormalize.cpp"
#include "weights/diagnostics.cpp"
// Last, so that R's macros cannot reach the standard headers above.
#include "bridge/host_r.cpp"
