# Checkpoints of chains: the fit saved to a file as the run goes, and its
# fingerprint, which tells a file of the same run from one of another.

# The fingerprint of a run: an MD5 digest of each of the data, the code of
# the functions the chains call, the starts and the settings, so that a
# refusal can say which differs.  Functions count by their code, deparsed
# without source references (so that layout does not count), not by the
# values they look up elsewhere.
run_fingerprint <- function(fit, functions) {
  code <- function(f) deparse(f, control = c("keepInteger", "keepNA"))
  vapply(c(list(data = fit$y), lapply(fit[functions], code), list(start = fit$start, settings = fit$settings)),
         digest_of, character(1))
}

# The checkpoint file (NULL for none) and checkpoint_every, checked; given:
# whether the call gave checkpoint_every, which means nothing without a
# file unless it is the default value, which a call may spell out.  The
# file's folder is written to once, so that a folder that cannot be written
# stops the run before its first iteration rather than at its first save.
check_checkpoint <- function(checkpoint, every, given, default) {
  if (is.null(checkpoint)) {
    if (given && !(is.numeric(every) && length(every) == 1L && !is.na(every) && every == default))
      fail("%s(): 'checkpoint_every' is given without 'checkpoint'; give the file to save the run to", who())
    return(NULL)
  }
  if (!(is.character(checkpoint) && length(checkpoint) == 1L && !is.na(checkpoint) && nzchar(checkpoint)))
    fail("%s(): 'checkpoint' must be NULL or a file name, not %s", who(),
         if (is.atomic(checkpoint) && length(checkpoint) == 1L && is.na(checkpoint)) "NA"
         else if (identical(checkpoint, "")) "an empty name" else describe(checkpoint))
  folder <- dirname(checkpoint)
  if (!dir.exists(folder)) fail("%s(): 'checkpoint' is in a folder that does not exist: '%s'", who(), folder)
  probe <- tempfile(".tavrin-probe-", tmpdir = folder)
  made <- tryCatch(file.create(probe), warning = file_fault)
  unlink(probe)
  if (!isTRUE(made))
    fail("%s(): 'checkpoint' is in a folder that cannot be written: '%s'%s", who(), folder,
         if (is.character(made)) sprintf(" (%s)", made) else "")
  check_count(every, "checkpoint_every", 1)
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

# The fit that the file holds, if it is of the same run as `fit`, the run
# this call would make: the same fingerprint.  A refusal names what
# differs, and for the settings each one with its value in the file and in
# this call; warmup_default: TRUE when this call's warmup is the default,
# iterations %/% 2, which changes with `iterations`.
read_checkpoint <- function(file, fit, warmup_default = FALSE) {
  saved <- tryCatch(readRDS(file), error = function(e)
    fail("%s(): cannot read the checkpoint file '%s': %s", who(), file, conditionMessage(e)))
  if (!inherits(saved, class(fit)[[1L]]) || is.null(saved$fingerprint) || !is.list(saved$settings))
    fail("%s(): the checkpoint file '%s' holds no %s() run; remove it or give another file", who(), file, who())
  fingerprint <- fit$fingerprint
  differ <- names(fingerprint)[saved$fingerprint[names(fingerprint)] != fingerprint]
  if (length(differ)) {
    what <- as.list(differ)
    if ("settings" %in% differ) {
      ours <- fit$settings
      theirs <- saved$settings
      changed <- names(ours)[!vapply(names(ours), function(s) identical(ours[[s]], theirs[[s]]), logical(1))]
      if (length(changed))
        what[[match("settings", differ)]] <- vapply(changed, function(s)
          sprintf("%s: %s in the file, %s in this call%s", s, setting_text(theirs[[s]]), setting_text(ours[[s]]),
                  if (s == "warmup" && warmup_default) ", the default iterations %/% 2" else ""), "")
    }
    fail("%s(): the checkpoint file '%s' is from another run (other %s); remove it or give another file",
         who(), file, paste(unlist(what), collapse = ", other "))
  }
  saved
}

# A setting's value in a few characters: 0.5, "systematic", (0.01, 0, 0, 0.01).
setting_text <- function(v) {
  if (is.null(v)) return("none")
  if (is.list(v)) return(sprintf("values of digest %s", substr(digest_of(v), 1L, 8L)))  # the covariates
  if (is.character(v)) return(paste0("\"", v, "\"", collapse = ", "))
  s <- vapply(as.vector(v), format, "", digits = 6)
  if (length(s) == 1L) s else sprintf("(%s)", paste(s, collapse = ", "))
}

# The temporary file that a checkpoint is written to before it is renamed
# over `file`: beside it and named after it, so that the next write to
# `file` replaces one that a kill in the middle of a write left.
partial_file <- function(file) file.path(dirname(file), paste0(".", basename(file), ".partial"))

# The reason in a condition of R's file functions ("cannot open file
# '...', reason 'Permission denied'"), without the name of the temporary
# file, which the user never gave.
file_fault <- function(cnd) sub(".*reason '(.*)'$", "\\1", conditionMessage(cnd))

# The fit saved to `file`.  It is written to the temporary file, read back
# and compared, and only then renamed over the last state: on a full disk
# saveRDS() can leave the temporary cut short without an error, and a
# crash while writing leaves the last state whole.  A write that fails
# stops with an error that names `file`, which keeps the last state, and
# carries the fit so far as `fit` (class "tavrin_checkpoint_error").
write_checkpoint <- function(fit, file) {
  temporary <- partial_file(file)
  on.exit(unlink(temporary))
  fault <- tryCatch(saveRDS(fit, temporary), error = file_fault, warning = file_fault)
  if (is.null(fault)) fault <- tryCatch({
    back <- readRDS(temporary)
    parts <- c("iterations", "state", "chains", "fingerprint")
    if (!identical(back[parts], fit[parts])) "the copy read back differs from the fit"
  }, error = function(e) sprintf("the copy read back is incomplete, as on a full disk: %s", conditionMessage(e)))
  if (is.null(fault)) {
    renamed <- tryCatch(file.rename(temporary, file), warning = file_fault)
    if (!isTRUE(renamed)) fault <- if (is.character(renamed)) renamed else "the temporary file cannot be renamed to it"
  }
  if (!is.null(fault)) {
    e <- tavrin_error(sprintf(paste0(
      "%s(): cannot save the state at iteration %d to the checkpoint file '%s' (%s). %s; ",
      "the fit so far is the error's `fit`, which %s(fit, iterations = ) continues"),
      who(), fit$iterations, file, fault,
      if (file.exists(file)) "The file keeps the last state saved" else "Nothing was saved to the file", who()),
      class = "tavrin_checkpoint_error", fit = fit)
    stop(e)
  }
  invisible(file)
}

# The lock of a checkpoint file: a folder beside it, made by dir.create(),
# which only one process can make, holding a file "owner" with the host and
# PID of the run that writes the file.  Two runs writing one file would each
# rename its temporary over the other's and read back a file the other was
# writing; the second run stops before it writes anything, and the file is
# the first run's.
lock_folder <- function(file) file.path(dirname(file), paste0(".", basename(file), ".lock"))

# The lock of `file` taken for this process, or an error naming the run
# that holds it; the fit (to run) is the error's `fit`, nothing of it being
# lost.  The lock of a process of this host that no longer runs is stale:
# it is renamed away, which only one of many runs that find it can do, and
# taken.  A lock that cannot be made for another reason (a folder that
# cannot be written) is left to the write, which reports it.  The value is
# the lock folder, for unlock_checkpoint(), or NULL when none was made.
lock_checkpoint <- function(file, fit) {
  lock <- lock_folder(file)
  host <- Sys.info()[["nodename"]]
  for (attempt in 1:3) {
    if (dir.create(lock, showWarnings = FALSE)) {
      writeLines(c(host, Sys.getpid()), file.path(lock, "owner"))
      return(lock)
    }
    if (!dir.exists(lock)) return(NULL)
    owner <- lock_owner(lock)
    # An owner file not yet written is of a run taking the lock now.
    pid <- if (length(owner) == 2L) suppressWarnings(as.integer(owner[[2L]])) else NA_integer_
    stale <- !is.na(pid) && owner[[1L]] == host && pid != Sys.getpid() && !process_alive(pid)
    if (!stale) break
    away <- paste0(lock, ".stale.", Sys.getpid())
    if (file.rename(lock, away)) unlink(away, recursive = TRUE)
  }
  owner_text <- if (length(owner) == 2L) sprintf("process %s on %s", owner[[2L]], owner[[1L]]) else "another process"
  stop(tavrin_error(sprintf(paste0(
    "%s(): another run (%s) is writing the checkpoint file '%s', which holds the lock folder '%s'; this call ran nothing ",
    "and left the file as it is. Wait for that run to end, or give another file; if no run writes it, remove the folder. ",
    "The fit is the error's `fit`, which %s(fit, iterations = ) continues"), who(), owner_text, file, lock, who()),
    class = "tavrin_checkpoint_error", fit = fit))
}

# The host and PID that a lock folder's owner file holds; none while the
# run that made the folder has not yet written it.
lock_owner <- function(lock)
  tryCatch(readLines(file.path(lock, "owner"), warn = FALSE), error = function(e) character(0),
           warning = function(w) character(0))

# Whether a process of this host runs with that PID: signal 0 tests it
# without sending anything.
process_alive <- function(pid) isTRUE(tools::pskill(pid, 0L))

# The lock of lock_checkpoint() given up, if this process still holds it.
unlock_checkpoint <- function(lock) {
  if (is.null(lock)) return(invisible())
  owner <- lock_owner(lock)
  if (length(owner) == 2L && owner[[2L]] == as.character(Sys.getpid())) unlink(lock, recursive = TRUE)
  invisible()
}
