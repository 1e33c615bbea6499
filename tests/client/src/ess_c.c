/* tavrin_ess called from C, for the test of the error that C callers get
 * when tavrin's library is not loaded. */
#include <Rinternals.h>
#include <tavrin_api.h>

SEXP tavrinpf_ess_c(SEXP w) {
  return Rf_ScalarReal(tavrin_ess(Rf_length(w), REAL(w)));
}
