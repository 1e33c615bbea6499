# Parameters and values of the user's code in the few words of a message.

# Where a chain of pmmh() is: "at 'start' (mu = 1)", "at iteration 3, theta = (mu = 1)".
where_text <- function(i, theta)
  if (i == 0L) sprintf("at 'start' %s", theta_text(theta)) else sprintf("at iteration %d, theta = %s", i, theta_text(theta))

theta_text <- function(theta)
  sprintf("(%s)", paste(names(theta), vapply(theta, format, "", digits = 6), sep = " = ", collapse = ", "))

# A value of the user's code in a few words: "NA", "+Inf", "2 values".
value_text <- function(v) {
  if (is.atomic(v) && length(v) == 1L && is.na(v)) return(if (is.nan(v)) "NaN" else "NA")
  if (is.numeric(v) && length(v) == 1L) return(format(v))
  describe(v)
}
