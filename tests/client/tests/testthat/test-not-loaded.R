# The client's library loaded into a fresh R without tavrin's (dyn.load, as
# if the client had not imported tavrin): a call through tavrin_api.h stops
# with an R error that says what to add, from C++ and from C, leaves R
# running, unwinds the C++ frames in between, and works once tavrin is
# loaded.

test_that("calling the client while tavrin's library is not loaded gives the clear error", {
  lib <- system.file("libs", paste0("tavrinpf", .Platform$dynlib.ext), package = "tavrinpf")
  script <- tempfile(fileext = ".R")
  writeLines(c(
    "invisible(loadNamespace('Rcpp'))",
    sprintf("dyn.load('%s')", lib),
    "cat('tavrin loaded:', 'tavrin' %in% names(getLoadedDLLs()), '\\n')",
    "try_call <- function(f) tryCatch({ f(); 'no error' }, error = conditionMessage)",
    "cpp <- function() .Call('_tavrinpf_api_call', 'ess', list(2L, c(0.5, 0.5)), PACKAGE = 'tavrinpf')",
    "c_ess <- function() .Call('tavrinpf_ess_c', c(0.5, 0.5), PACKAGE = 'tavrinpf')",
    "for (i in 1:2) cat('C++:', try_call(cpp), '\\n')",
    "cat('C:', try_call(c_ess), '\\n')",
    "guarded <- function() .Call('_tavrinpf_guarded_ess', c(0.5, 0.5), PACKAGE = 'tavrinpf')",
    "invisible(try_call(guarded))",
    "cat('guards destroyed:', .Call('_tavrinpf_guards_destroyed', PACKAGE = 'tavrinpf'), '\\n')",
    "invisible(loadNamespace('tavrin'))",
    "cat('then:', cpp()$value, c_ess(), '\\n')"), script)
  out <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":"))))
  expect_null(attr(out, "status"))
  expect_identical(out[1], "tavrin loaded: FALSE ")
  message <- paste0("tavrin_ess: the tavrin library is not loaded; add 'Imports: tavrin' ",
                    "and 'LinkingTo: tavrin' to DESCRIPTION and ",
                    "'importFrom(tavrin, resample)' to NAMESPACE ")
  expect_identical(out[2:4], paste0(c("C++: ", "C++: ", "C: "), message))
  expect_identical(out[5], "guards destroyed: 1 ")  # the error unwound the C++ frame it left
  expect_identical(out[6], "then: 2 2 ")
})

test_that("the routines are looked up in tavrin's library, not another that exports the same names", {
  # A library of our own that exports ess(), loaded after tavrin's, so that a
  # search of every loaded library would find it first.
  dir <- tempfile()
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE))
  writeLines("double ess(int len, const double *w) { return -1; }", file.path(dir, "decoy.c"))
  built <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", file.path(dir, "decoy.c")),
                   stdout = TRUE, stderr = TRUE)
  decoy <- file.path(dir, paste0("decoy", .Platform$dynlib.ext))
  expect_true(file.exists(decoy), label = paste(built, collapse = "\n"))
  script <- file.path(dir, "run.R")
  writeLines(c("invisible(loadNamespace('tavrin'))",
               sprintf("invisible(dyn.load('%s'))", decoy),
               "invisible(loadNamespace('tavrinpf'))",
               "cat(tavrinpf:::ess_c(c(0.5, 0.25, 0.25)), '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script), stdout = TRUE, stderr = TRUE,
                 env = paste0("R_LIBS=", paste(.libPaths(), collapse = ":")))
  expect_identical(out, "2.666667 ")
})
