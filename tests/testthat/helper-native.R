# Helpers for the tests of the .C face.

native <- function(name, ...) .C(name, ..., PACKAGE = "tavrin")

# Left-to-right running sum in double precision (R's cumsum() and sum()
# accumulate in long double where the platform has it).
dsum <- function(x) Reduce(`+`, x, accumulate = TRUE)
dtotal <- function(x) if (length(x)) dsum(x)[length(x)] else 0

# The literal inverse-CDF walk: 0-based ids of the sorted points against the
# running sums of w, a point above the last sum going to the first particle
# that shares it.
ref_walk <- function(w, u) {
  cs <- dsum(w)
  last <- length(cs)  # an integer, as which() gives
  while (last > 1L && cs[last - 1L] == cs[length(cs)]) last <- last - 1L
  vapply(sort(u), function(x) min(c(which(cs >= x), last)) - 1L, integer(1))
}

# The points each scheme asks R for, drawn here with runif().
ref_points <- function(scheme, n) {
  switch(scheme,
    stratified = runif(n, (seq_len(n) - 1) / n, seq_len(n) / n),
    multinomial = runif(n),
    systematic = {
      step <- 1 / n
      dsum(c(runif(1, 0, step), rep(step, max(n - 1, 0))))[seq_len(n)]
    })
}

ref_resample <- function(scheme, w, n) ref_walk(w, ref_points(scheme, n))

ref_residual <- function(scheme, w, n) {
  counts <- trunc(n * w)
  rem <- n * w - counts
  det <- rep.int(seq_along(w) - 1L, counts)
  rem <- rem / dtotal(rem)
  c(det, ref_resample(scheme, rem, n - length(det)))
}

schemes <- c("stratified", "multinomial", "systematic")

# The names in the global: part of the linker's version script,
# src/bridge/tavrin.map, the one list of what the library exports.  From the
# source tree the tests run in tests/testthat; R CMD check runs them in
# tavrin.Rcheck/tests/testthat, beside the unpacked tarball in 00_pkg_src.
exported_names <- function() {
  map <- Filter(file.exists, test_path(c("../../src/bridge/tavrin.map",
                                         "../../00_pkg_src/tavrin/src/bridge/tavrin.map")))
  if (!length(map)) {
    # R CMD check of a tarball and covr run the tests of an installed copy.
    skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) || identical(Sys.getenv("R_COVR"), "true"),
            "the sources of src/ are not beside the tests")
    stop("src/bridge/tavrin.map is not two levels above the tests")
  }
  text <- paste(sub("#.*", "", readLines(map[1])), collapse = " ")
  global <- sub(".*global:(.*)local:.*", "\\1", text)
  names <- trimws(strsplit(global, ";", fixed = TRUE)[[1]])
  names[nzchar(names)]
}

# The methods by code, and the .C face of normalisation and of the
# diagnostics, as the tests of the R functions compare with them.
methods <- tavrin:::resample_methods

c_renormalize <- function(w, log) native("renormalize_R", as.double(w), length(w), as.integer(log), NAOK = TRUE)[[1]]
c_value <- function(name, w) native(name, length(w), as.double(w), value = double(1), NAOK = TRUE)$value
