/* tavrin_ess called from C, for the test of the error that C callers get
 * when tavrin's library is not loaded.  The file declares an ess() of its
 * own: the header brings no plain routine names into a client's code. */
#include <Rinternals.h>
#include <tavrin_api.h>

static double ess(double x) { return x; }

SEXP tavrinpf_ess_c(SEXP w) {
  return Rf_ScalarReal(ess(tavrin_ess(Rf_length(w), REAL(w))));
}
