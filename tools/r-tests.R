# Runs the R tests against the tavrin found on R_LIBS, with R checking that no
# .C call writes past the vectors it was given, and prints one summary line
# headed by the first argument.  A second argument "k/K" runs the k-th of K
# shares of the test files, every K-th in their order from the k-th, so
# that K processes run them all once.  Exits 1 on any failure or error.
options(CBoundsCheck = TRUE)
args <- commandArgs(trailingOnly = TRUE)
label <- args[1]
files <- sort(list.files("tests/testthat", "^test-.*\\.R$"))
if (length(args) > 1L) {
  share <- as.integer(strsplit(args[2], "/", fixed = TRUE)[[1L]])
  files <- files[seq(share[[1L]], length(files), by = share[[2L]])]
}
pattern <- paste0("^(", paste(sub("^test-(.*)\\.R$", "\\1", files), collapse = "|"), ")$")
res <- as.data.frame(testthat::test_dir("tests/testthat", filter = pattern, package = "tavrin",
                                        load_package = "installed", reporter = "summary", stop_on_failure = FALSE))
bad <- sum(res$failed) + sum(res$error)
cat(sprintf("%s: %d tests, %d expectations, %d failed, %d skipped\n",
            label, nrow(res), sum(res$nb), bad, sum(res$skipped)))
quit(status = as.integer(bad > 0))
