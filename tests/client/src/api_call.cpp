// Each tavrin_ function of tavrin_api.h called from C++ on copies of the
// arguments, for the tests that hold it to its .C wrapper.
#include <Rcpp.h>
#include <tavrin_api.h>

#include <string>

// The arguments, as .C would take them (counts as integer vectors of one),
// come back rewritten as the function left them, with its value.
// rng = false: the resamplers bracket their own draws, as under .C.
// [[Rcpp::export(rng = false)]]
Rcpp::List api_call(std::string name, Rcpp::List args) {
    Rcpp::List out = Rcpp::clone(args);
    auto n = [&](int k) { return Rcpp::as<int>(out[k]); };
    auto d = [&](int k) { return REAL(static_cast<SEXP>(out[k])); };
    auto p = [&](int k) { return INTEGER(static_cast<SEXP>(out[k])); };
    SEXP value = R_NilValue;
    if (name == "compare_doubles") value = Rcpp::wrap(tavrin_compare_doubles(d(0), d(1)));
    else if (name == "is_increasing") value = Rcpp::wrap(tavrin_is_increasing(n(0), d(1)));
    else if (name == "cumulative_sum") value = Rcpp::wrap(tavrin_cumulative_sum(n(0), d(1)));
    else if (name == "rep2id") value = Rcpp::wrap(tavrin_rep2id(p(0), n(1), p(2)));
    else if (name == "inverse_cdf_weights")
        value = Rcpp::wrap(tavrin_inverse_cdf_weights(n(0), d(1), n(2), d(3), p(4)));
    else if (name == "stratified_resample")
        value = Rcpp::wrap(tavrin_stratified_resample(n(0), d(1), n(2), p(3)));
    else if (name == "multinomial_resample")
        value = Rcpp::wrap(tavrin_multinomial_resample(n(0), d(1), n(2), p(3)));
    else if (name == "systematic_resample")
        value = Rcpp::wrap(tavrin_systematic_resample(n(0), d(1), n(2), p(3)));
    else if (name == "residual_resample")
        value = Rcpp::wrap(tavrin_residual_resample(n(0), d(1), n(2), p(3), n(4)));
    else if (name == "resample") value = Rcpp::wrap(tavrin_resample(n(0), d(1), n(2), p(3), n(4)));
    else if (name == "renormalize") tavrin_renormalize(d(0), n(1), n(2));
    else if (name == "ess") value = Rcpp::wrap(tavrin_ess(n(0), d(1)));
    else if (name == "cov2") value = Rcpp::wrap(tavrin_cov2(n(0), d(1)));
    else if (name == "entropy") value = Rcpp::wrap(tavrin_entropy(n(0), d(1)));
    else Rcpp::stop("api_call: no function tavrin_" + name);
    return Rcpp::List::create(Rcpp::_["args"] = out, Rcpp::_["value"] = value);
}

// tavrin_ess behind an object whose destructor counts itself, for the test
// that an error from tavrin_api.h unwinds the C++ frames it passes through.
namespace {
int guards_destroyed_ = 0;
struct Guard {
    ~Guard() { guards_destroyed_++; }
};
}  // namespace

// [[Rcpp::export(rng = false)]]
double guarded_ess(Rcpp::NumericVector w) {
    Guard guard;
    return tavrin_ess(w.size(), w.begin());
}

// [[Rcpp::export(rng = false)]]
int guards_destroyed() { return guards_destroyed_; }
