# f(tick), where tick() advances a progress bar of the given number of steps,
# or is NULL when there is no bar.  An error ends the bar first, so that the
# error's message starts a line of its own.  A bar of more than bar_steps
# steps counts in units of several, as progress handlers keep a value per
# step (a bar of 4e9 steps would take 32 Gb).
bar_steps <- 1e4
with_bar <- function(progress, steps, f) {
  if (!progress) return(f(NULL))
  unit <- max(1, steps / bar_steps)
  progressr::with_progress({
    bar <- progressr::progressor(steps = steps / unit)
    tick <- function(amount = 1, ...) bar(amount = amount / unit, ...)
    withCallingHandlers(f(tick), error = function(e) tick(type = "finish"))
  }, enable = TRUE)
}
