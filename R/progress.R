# f(tick), where tick() advances a progress bar of the given number of steps,
# or is NULL when there is no bar.  An error ends the bar first, so that the
# error's message starts a line of its own.
with_bar <- function(progress, steps, f) {
  if (!progress) return(f(NULL))
  progressr::with_progress({
    tick <- progressr::progressor(steps = steps)
    withCallingHandlers(f(tick), error = function(e) tick(type = "finish"))
  }, enable = TRUE)
}
