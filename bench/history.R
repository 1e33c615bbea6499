# What the history of particle_filter() and the paths drawn from it cost, on
# the Nile under its local-level model (100 steps):
#
#   1. particle_filter(history = TRUE) against history = FALSE at n = 1e3,
#      1e4 and 1e5: each repetition runs both from the same seed, in an order
#      that alternates; medians.  Target: at most 1.10.
#   2. paths(method = "backward") at n = 1e3: the time per path and time
#      step, against one call of the user's log_transition on the n
#      particles, which each backward draw makes.  Target: at most 2.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/history.R)

library(tavrin)

y <- as.numeric(datasets::Nile)
fit <- stats::StructTS(datasets::Nile, "level")
q <- fit$coef[["level"]]
r <- fit$coef[["epsilon"]]
a0 <- fit$model0$a
init <- function(n) rnorm(n, a0, sd(y))
transition <- function(x, t) x + rnorm(length(x), 0, sqrt(q))
log_density <- function(y_t, x, t) dnorm(y_t, x, sqrt(r), log = TRUE)
log_transition <- function(x_next, x, t) dnorm(x_next, x, sqrt(q), log = TRUE)

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
cat(sprintf("\nThe history and paths of particle_filter(): Nile, %d steps; %s; %s\n", length(y),
            trimws(sub("^model name\\s*:", "", cpu)), R.version.string))

# 1. history = TRUE against FALSE.
sizes <- c(1e3, 1e4, 1e5)
repetitions <- c(61, 21, 9)
target <- 1.10
filter_with <- function(n, history)
  particle_filter(y, init, transition, log_density, n = n, history = history, progress = FALSE)
invisible(filter_with(100, TRUE))  # warm up
rows <- list()
for (s in seq_along(sizes)) {
  n <- sizes[s]
  times <- matrix(NA_real_, repetitions[s], 2)
  for (i in seq_len(repetitions[s])) {
    for (k in if (i %% 2) 1:2 else 2:1) {
      set.seed(i)
      gc(FALSE)  # each run starts from a collected heap, so that neither pays for the other's garbage
      t0 <- bench::hires_time()
      out <- filter_with(n, k == 2)
      times[i, k] <- as.numeric(bench::hires_time() - t0)
      rm(out)
    }
  }
  median <- apply(times, 2, stats::median)
  ratio <- median[[2]] / median[[1]]
  rows[[s]] <- data.frame(n = format(n, scientific = TRUE),
                          "ms history = FALSE" = sprintf("%.1f", 1e3 * median[[1]]),
                          "ms history = TRUE" = sprintf("%.1f", 1e3 * median[[2]]),
                          "history MB" = sprintf("%.1f", 8 * length(y) * n * 2.5 / 1e6),
                          ratio = sprintf("%.3f", ratio), target = sprintf("<= %.2f", target),
                          met = if (ratio <= target) "yes" else "NO", check.names = FALSE)
}
cat(sprintf("\n1. particle_filter(history = TRUE) against history = FALSE: medians of %s repetitions, alternating\n\n",
            paste(repetitions, collapse = "/")))
table1 <- do.call(rbind, rows)
print(table1, row.names = FALSE, right = TRUE)

# 2. A backward path per time step against one call of log_transition:
# paths() beside the same calls of log_transition alone (from the first
# particle of each time, on the particles of the time before, as many as the
# paths make), alternating, so that both meet the same state of the machine.
n <- 1000
k <- 10
set.seed(1)
pf <- particle_filter(y, init, transition, log_density, n = n, history = TRUE, progress = FALSE)
h <- pf$history
calls_alone <- function() {
  for (t in rev(seq_len(length(y) - 1L))) {
    x <- h$particles[[t]]
    x_next <- h$particles[[t + 1L]][[1L]]
    for (j in seq_len(k)) log_transition(x_next, x, t + 1L)
  }
}
contenders <- list(paths = function() paths(pf, k = k, method = "backward", log_transition = log_transition),
                   "log_transition alone" = calls_alone)
reps <- 41
times <- matrix(NA_real_, reps, 2)
for (i in seq_len(reps)) {
  for (c in if (i %% 2) 1:2 else 2:1) {
    t0 <- bench::hires_time()
    contenders[[c]]()
    times[i, c] <- as.numeric(bench::hires_time() - t0)
  }
}
per_call <- apply(times, 2, stats::median) / (k * (length(y) - 1)) * 1e6
target2 <- 2
cat(sprintf("\n2. paths(method = \"backward\") at n = %d: %d paths of %d times, medians of %d repetitions, alternating\n\n",
            n, k, length(y), reps))
table2 <- data.frame("us per path and time" = sprintf("%.1f", per_call[[1]]),
                     "us per log_transition call" = sprintf("%.1f", per_call[[2]]),
                     ratio = sprintf("%.2f", per_call[[1]] / per_call[[2]]), target = sprintf("<= %.0f", target2),
                     met = if (per_call[[1]] / per_call[[2]] <= target2) "yes" else "NO", check.names = FALSE)
print(table2, row.names = FALSE, right = TRUE)
cat(sprintf("\nhistory and paths targets met: %d of %d\n",
            sum(table1$met == "yes") + (table2$met == "yes"), nrow(table1) + 1L))
