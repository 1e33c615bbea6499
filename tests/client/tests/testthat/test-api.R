# Every tavrin_ function of tavrin_api.h, called from C++, against its .C
# wrapper on the same arguments from the same seed: the same rewritten
# arrays, the same value, and the same stream left behind.

w5 <- c(0.1, 0.3, 0, 0.25, 0.35)
cases <- list(
  list("is_increasing", list(4L, c(1, 2, 2, 3))),
  list("is_increasing", list(3L, c(1, 3, 2))),
  list("cumulative_sum", list(4L, c(0.5, 0.25, 0, 0.25))),
  list("rep2id", list(c(2L, 0L, 3L), 5L, integer(5))),
  list("inverse_cdf_weights", list(5L, w5, 4L, c(0.9, 0.05, 0.4, 1), integer(4))),
  list("stratified_resample", list(5L, w5, 7L, integer(7))),
  list("multinomial_resample", list(5L, w5, 7L, integer(7))),
  list("systematic_resample", list(5L, w5, 7L, integer(7))),
  list("systematic_resample", list(5L, w5, 0L, integer(0))),
  list("renormalize", list(c(2, 1, 1, 0), 4L, 0L)),
  list("renormalize", list(c(-1000, -1001, -Inf), 3L, 1L)),
  list("ess", list(5L, w5)),
  list("cov2", list(5L, w5)),
  list("entropy", list(4L, c(0.5, 0.25, 0.125, 0.125))))
for (scheme in 1:3)
  cases[[length(cases) + 1L]] <- list("residual_resample", list(5L, w5, 9L, integer(9), scheme))
for (method in 1:6)
  cases[[length(cases) + 1L]] <- list("resample", list(5L, w5, 9L, integer(9), method))

# What the .C wrapper gives: its arguments as rewritten, and the value out
# of the trailing value_out where the routine has a value.
by_wrapper <- function(name, args) {
  value_out <- switch(name, is_increasing = list(0L), ess = , cov2 = , entropy = list(0),
                      list())
  out <- do.call(.C, c(paste0(name, "_R"), args, value_out, NAOK = TRUE, PACKAGE = "tavrin"))
  k <- length(args)
  value <- if (length(value_out)) out[[k + 1L]] else if (name == "renormalize") NULL else 0L
  list(args = unname(out[seq_len(k)]), value = value)
}

test_that("every tavrin_ function gives what its .C wrapper gives, and leaves the same stream", {
  for (case in cases) {
    name <- case[[1]]
    set.seed(7)
    got <- tavrinpf:::api_call(name, case[[2]])
    after_api <- .Random.seed
    set.seed(7)
    want <- by_wrapper(name, case[[2]])
    expect_identical(got, want, label = name)
    expect_identical(after_api, .Random.seed, label = paste(name, "stream"))
  }
})

test_that("tavrin_compare_doubles orders two doubles, 0 for ties and NaN", {
  pairs <- list(c(1, 2), c(2, 1), c(3, 3), c(NaN, 1), c(1, NaN), c(-Inf, Inf))
  want <- c(-1L, 1L, 0L, 0L, 0L, -1L)
  got <- vapply(pairs, function(p) tavrinpf:::api_call("compare_doubles", as.list(p))$value, 0L)
  expect_identical(got, want)
})

test_that("tavrin_ess works from C code too", {
  expect_identical(tavrinpf:::ess_c(c(0.5, 0.25, 0.25)), ess(c(0.5, 0.25, 0.25)))
})
