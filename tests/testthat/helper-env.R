# expr evaluated with the environment variables vars set (a named character
# vector; NA unsets one), and each put back as it was afterwards.
with_envvars <- function(vars, expr) {
  apply_vars <- function(v) {
    set <- !is.na(v)
    if (any(set)) do.call(Sys.setenv, as.list(v[set]))
    if (any(!set)) Sys.unsetenv(names(v)[!set])
  }
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  apply_vars(vars)
  on.exit(apply_vars(old))
  expr
}

# Skips the file (or the test) where no model can be compiled: without Rcpp,
# or without the C++ compiler R's own build uses.
skip_without_compiler <- function() {
  skip_if_not_installed("Rcpp")
  cxx <- strsplit(system2(file.path(R.home("bin"), "R"), c("CMD", "config", "CXX"), stdout = TRUE)[[1L]], " ")[[1L]][[1L]]
  skip_if(!nzchar(Sys.which(cxx)), "no C++ compiler")
}
