# kalman_filter() of a scalar model (the Nile's local level), its scalar
# arithmetic against the matrix steps it takes for any other model: the
# matrix version is kalman_filter() of git revision TAVRIN_BENCH_BASE
# (default f03697a, before the scalar steps), run in the package's
# namespace.  Medians of repeated calls, ms a call, and their ratio.
#   R_LIBS=<library with tavrin> Rscript bench/kalman.R
library(tavrin)
base <- Sys.getenv("TAVRIN_BENCH_BASE", "f03697a")
code <- system2("git", c("show", paste0(base, ":R/kalman.R")), stdout = TRUE)
old <- new.env(parent = asNamespace("tavrin"))
eval(parse(text = code), old)
y <- as.numeric(Nile)
call <- function(f) f(y, F = 1, H = 1, Q = 1469, R = 15099, m0 = 1120, P0 = 300^2)
stopifnot(all.equal(unclass(call(kalman_filter)), unclass(call(old$kalman_filter)), tolerance = 1e-12))
time <- function(f, reps = 15, each = 50) median(replicate(reps, system.time(for (i in seq_len(each)) call(f))[["elapsed"]])) * 1000 / each
now <- time(kalman_filter); before <- time(old$kalman_filter)
cat(sprintf("kalman_filter(), Nile (T = 100): scalar %.2f ms, matrix (%s) %.2f ms, ratio %.1f\n",
            now, base, before, before / now))
