// Recording stand-in for R's four host services, for the C++ tests, the
// sanitizer builds and the fuzzers (which run without R).  Every call is
// recorded in order; draws replay a script.  It also stands before the
// library's scratch allocator, whose requests it records apart (the
// algorithm as written in the tests keeps its arrays elsewhere) and can
// refuse, as when memory has run out.
#ifndef TAVRIN_HOST_STANDIN_H
#define TAVRIN_HOST_STANDIN_H

#include <cstddef>
#include <string>
#include <vector>

namespace standin {

struct Call {
    enum Kind { Get, Runif, Put, Print } kind;
    double lo = 0, hi = 0, value = 0;  // Runif: its bounds and what it returned
    std::string text;                  // Print: the formatted text
};

// How scripted numbers become draws: a fraction f gives lo + f * (hi - lo),
// so it always lies within the bounds; a value is returned as it is, even
// outside the bounds (the library must cope with a generator that misbehaves).
enum class Mode { Fraction, Value };

// Clears the record and sets the script.  When the script runs out, draws
// continue with fixed pseudo-random fractions, the same after every reset.
// Scratch requests are granted again.
void reset(std::vector<double> script = {}, Mode mode = Mode::Fraction);

// Until the next reset, every scratch request fails.
void refuse_scratch();

// The sizes in bytes of the scratch requests since the last reset, granted
// or refused.
const std::vector<size_t> &scratch_requests();

const std::vector<Call> &calls();
std::vector<Call> draws();          // the Runif calls alone
std::vector<std::string> printed();  // the Print texts alone
int count(Call::Kind kind);

}  // namespace standin

#endif
