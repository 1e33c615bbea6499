/*
 * Takes the place of R's random generator, its error printing and the library's scratch allocator,
 * so that tests can script the draws and check what the library asked of its host. Host calls go
 * into one record in the order made, which lets a test see whether draws fell inside the generator
 * bracket; scratch requests are kept apart. All state is global and lasts until reset, so a test
 * resets before each run it inspects.
 */
#include "host_standin.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "../../src/bridge/host.h"
#include "../../src/resampling/scratch.h"

// The library's own allocator under another name, so that alloc_scratch
// below, which the library links against in the tests, can pass requests on
// to it.  The test build leaves scratch.cpp out of the library's sources.
#define alloc_scratch library_alloc_scratch
#include "../../src/resampling/scratch.cpp"
#undef alloc_scratch

namespace standin {
namespace {

std::vector<Call> record;
std::vector<double> script;
size_t next = 0;
Mode mode = Mode::Fraction;
uint64_t lcg = 1;
std::vector<size_t> requests;
bool refusing = false;

double next_fraction() {
    // Unsigned overflow wraps modulo 2^64; the top 53 bits scaled by 2^-53 give a fraction in [0,
    // 1), never 1.
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(lcg >> 11) * 0x1.0p-53;
}

}  // namespace

void reset(std::vector<double> s, Mode m) {
    record.clear();
    script = std::move(s);
    next = 0;
    mode = m;
    lcg = 1;
    requests.clear();
    // Reset also ends refusal, so refuse_scratch must come after it.
    refusing = false;
}

void refuse_scratch() { refusing = true; }

const std::vector<size_t> &scratch_requests() { return requests; }

const std::vector<Call> &calls() { return record; }

std::vector<Call> draws() {
    std::vector<Call> out;
    for (const Call &c : record)
        if (c.kind == Call::Runif) out.push_back(c);
    return out;
}

std::vector<std::string> printed() {
    std::vector<std::string> out;
    for (const Call &c : record)
        if (c.kind == Call::Print) out.push_back(c.text);
    return out;
}

int count(Call::Kind kind) {
    int n = 0;
    for (const Call &c : record) n += c.kind == kind;
    return n;
}

}  // namespace standin

using standin::Call;

void GetRNGstate(void) { standin::record.push_back({Call::Get}); }
void PutRNGstate(void) { standin::record.push_back({Call::Put}); }

double Rf_runif(double lo, double hi) {
    using namespace standin;
    double x = next < script.size() ? script[next++] : next_fraction();
    // For the interval [0.25, 0.5], a scripted 0.5 gives 0.375 in Fraction mode but stays 0.5 in
    // Value mode.
    double v = mode == Mode::Value ? x : lo + x * (hi - lo);
    Call c{Call::Runif};
    c.lo = lo;
    c.hi = hi;
    c.value = v;
    record.push_back(c);
    return v;
}

void REprintf(const char *format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    Call c{Call::Print};
    c.text = buf;
    standin::record.push_back(c);
}

void *alloc_scratch(size_t bytes) {
    // Recorded before the refusal test, so refused requests are listed too.
    standin::requests.push_back(bytes);
    return standin::refusing ? nullptr : library_alloc_scratch(bytes);
}
