# Runs the R tests against the tavrin found on R_LIBS, with R checking that no
# .C call writes past the vectors it was given, and prints one summary line
# headed by the first argument.  Exits 1 on any failure or error.
options(CBoundsCheck = TRUE)
label <- commandArgs(trailingOnly = TRUE)[1]
res <- as.data.frame(testthat::test_dir("tests/testthat", package = "tavrin", load_package = "installed",
                                        reporter = "summary", stop_on_failure = FALSE))
bad <- sum(res$failed) + sum(res$error)
cat(sprintf("%s: %d tests, %d expectations, %d failed, %d skipped\n",
            label, nrow(res), sum(res$nb), bad, sum(res$skipped)))
quit(status = as.integer(bad > 0))
