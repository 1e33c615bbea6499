# Checkpoints of pmmh(): the fit saved to a file as the run goes, and its
# fingerprint, which tells a file of the same run from one of another.

# The fingerprint of a run: an MD5 digest of each of the data, the code of
# model and log_prior, the starts and the settings, so that a refusal can
# say which differs.  Functions count by their code, deparsed without
# source references (so that layout does not count), not by the values
# they look up elsewhere.
run_fingerprint <- function(y, model, log_prior, start, settings) {
  code <- function(f) deparse(f, control = c("keepInteger", "keepNA"))
  vapply(list(data = y, model = code(model), log_prior = code(log_prior), start = start, settings = settings),
         digest_of, character(1))
}

# The MD5 digest of x serialized, less the header, which names the R
# version that wrote it.
digest_of <- function(x) {
  bytes <- serialize(x, NULL, xdr = TRUE, version = 2L)
  file <- tempfile()
  on.exit(unlink(file))
  writeBin(bytes[-(1:14)], file)  # "X\n" and three integers: the format, R's version, the oldest reader
  unname(tools::md5sum(file))
}

# The fit that the file holds, if its fingerprint is the run's.
read_checkpoint <- function(file, fingerprint) {
  saved <- tryCatch(readRDS(file), error = function(e)
    fail("pmmh(): cannot read the checkpoint file '%s': %s", file, conditionMessage(e)))
  if (!inherits(saved, "tavrin_pmmh") || is.null(saved$fingerprint))
    fail("pmmh(): the checkpoint file '%s' holds no pmmh() run; remove it or give another file", file)
  differ <- names(fingerprint)[saved$fingerprint[names(fingerprint)] != fingerprint]
  if (length(differ))
    fail("pmmh(): the checkpoint file '%s' is from another run (other %s); remove it or give another file",
         file, paste(differ, collapse = ", "))
  saved
}

# The fit saved to a temporary file in the folder of `file` and renamed over
# it, so that a crash while writing leaves the last state whole.
write_checkpoint <- function(fit, file) {
  temporary <- tempfile(".pmmh-", tmpdir = dirname(file), fileext = ".rds")
  on.exit(unlink(temporary))
  tryCatch(saveRDS(fit, temporary), error = function(e)
    fail("pmmh(): cannot write the checkpoint to '%s': %s", temporary, conditionMessage(e)))
  if (!file.rename(temporary, file))
    fail("pmmh(): cannot rename the checkpoint '%s' to '%s'", temporary, file)
  invisible(file)
}
