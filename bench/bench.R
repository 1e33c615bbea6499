# The six methods of resample() against what an R user could write instead:
# base R's sample.int(N, N, replace = TRUE, prob = w) (Walker's alias method)
# and the systematic idiom findInterval((runif(1) + 0:(N-1)) / N, cumsum(w)) + 1.
# Each repetition draws fresh normalised rexp weights and times every
# contender once on them, in an order that rotates from one repetition to the
# next; the table gives the medians, as nanoseconds per particle and as ratios
# against the peers measured in the same run.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/bench.R)
#   bench/calls.R then gives the cost per call at small N and of the diagnostics.

library(tavrin)
options(width = 200)

sizes <- c(1e4, 1e5, 1e6, 1e7)
repetitions <- c(101, 41, 15, 7)

methods <- tavrin::resample_methods
contenders <- c(lapply(setNames(methods, methods), function(m) function(w, N) resample(w, N, m)),
                list("sample.int" = function(w, N) sample.int(N, N, replace = TRUE, prob = w),
                     "findInterval" = function(w, N) findInterval((runif(1) + 0:(N - 1)) / N, cumsum(w)) + 1))

# Largest ratio to sample.int allowed at N = 1e4, 1e5, 1e6, 1e7; systematic
# must also stay within 0.6 of the findInterval idiom.
vs_sample <- list("systematic" = c(0.15, 0.12, 0.12, 0.10), "stratified" = c(0.25, 0.20, 0.20, 0.15),
                  "multinomial" = c(0.50, 0.45, 0.45, 0.30))
for (m in methods[4:6]) vs_sample[[m]] <- c(0.30, 0.25, 0.25, 0.20)
vs_idiom <- c("systematic" = 0.6)

# Median seconds per call of each contender at N particles.
time_all <- function(N, reps) {
  times <- matrix(NA_real_, reps, length(contenders), dimnames = list(NULL, names(contenders)))
  for (r in seq_len(reps)) {
    w <- rexp(N)
    w <- w / sum(w)
    invisible(gc(verbose = FALSE))
    for (i in (seq_along(contenders) + r) %% length(contenders) + 1L) {
      f <- contenders[[i]]
      t0 <- bench::hires_time()
      ids <- f(w, N)
      times[r, i] <- as.numeric(bench::hires_time() - t0)
      stopifnot(length(ids) == N)
    }
  }
  apply(times, 2, median)
}

cpu <- grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]
cat(sprintf("Machine: %s cores (nproc), %s; %s; tavrin %s\n", system("nproc", intern = TRUE),
            trimws(sub("^model name\\s*:", "", cpu)), R.version.string, packageVersion("tavrin")))
cat(sprintf("Medians of %s repetitions at N = %s, interleaved, fresh weights each.\n\n",
            paste(repetitions, collapse = "/"), paste(format(sizes, scientific = TRUE), collapse = "/")))

rows <- list()
for (s in seq_along(sizes)) {
  N <- sizes[s]
  med <- time_all(N, repetitions[s])
  for (name in names(contenders)) {
    r_sample <- med[[name]] / med[["sample.int"]]
    r_idiom <- med[[name]] / med[["findInterval"]]
    t_sample <- if (name %in% names(vs_sample)) vs_sample[[name]][s] else NA
    t_idiom <- if (name %in% names(vs_idiom)) vs_idiom[[name]] else NA
    met <- c(if (!is.na(t_sample)) r_sample <= t_sample, if (!is.na(t_idiom)) r_idiom <= t_idiom)
    rows[[length(rows) + 1L]] <- data.frame(
      N = format(N, scientific = TRUE), method = name,
      "ns/particle" = sprintf("%.1f", med[[name]] / N * 1e9),
      "x sample.int" = sprintf("%.3f", r_sample),
      "target" = if (is.na(t_sample)) "" else sprintf("<= %.2f", t_sample),
      "x findInterval" = sprintf("%.3f", r_idiom),
      "target idiom" = if (is.na(t_idiom)) "" else sprintf("<= %.1f", t_idiom),
      "met" = if (!length(met)) "" else if (all(met)) "yes" else "NO",
      check.names = FALSE)
  }
}
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = TRUE)
judged <- table$met != ""
cat(sprintf("\nTargets met: %d of %d%s\n", sum(table$met == "yes"), sum(judged),
            if (all(table$met[judged] == "yes")) "" else
              paste0("; NOT met: ", paste(table$method[table$met == "NO"], table$N[table$met == "NO"], collapse = ", "))))
