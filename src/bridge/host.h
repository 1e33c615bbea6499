// The four services the library takes from its host, R.  They are declared
// here exactly as R's own headers declare them: in the package, libR defines
// them (host_r.cpp includes both headers, so a mismatch fails to compile);
// in the C++ tests a recording stand-in defines them against this header.
#ifndef TAVRIN_HOST_H
#define TAVRIN_HOST_H

extern "C" {
void GetRNGstate(void);
void PutRNGstate(void);
double Rf_runif(double lo, double hi);
void REprintf(const char *format, ...);
}

#endif
