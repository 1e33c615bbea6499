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
