# The cost per call of the R functions, against what an R user could write
# instead or the bare .C call that each of them ends in:
#   - resample() at N = 10 and 100 against sample.int(N, N, TRUE, w) and the
#     systematic idiom findInterval((runif(1) + 0:(N-1)) / N, cumsum(w)) + 1;
#   - ess(), cov2(), entropy() and renormalize() on linear weights, normalised
#     or not, against .C of their routine on the same vector, N = 10 to 1e6;
#   - ess(), entropy() and renormalize() with log = TRUE against the R
#     one-liners on exp(lw - max(lw)), N = 1e4 to 1e6.
# Rows without a target show what no R function can skip, against the same
# peers: the .C call of resample_R with the 1 added and sum(w), which decides
# whether the weights add up to 1, then both in a function that checks
# nothing (at N = 10 and 100); and sum(w) alone against ess_R.
# Each round times every contender once, in an order shuffled from one round
# to the next: a loop of calls, collections included, as a particle filter
# makes them.  The table gives the medians over the rounds of the
# times and of the ratio to the peer timed in the same round, and the spread
# of that ratio (its 25th and 75th percentiles over the rounds): on a shared
# machine the ratio within a round drifts less than either time.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/calls.R)

library(tavrin)
options(width = 200)
set.seed(20)

# A contender: an expression, timed as `calls` evaluations in one loop.
loop_of <- function(expr, env, calls) {
  f <- eval(bquote(function() for (i in seq_len(.(calls))) .(expr)), env)
  compiler::cmpfun(f)
}

# Seconds per call of each expression, one row per round.
rounds <- function(exprs, env, calls, reps) {
  loops <- lapply(exprs, loop_of, env = env, calls = calls)
  empty <- loop_of(quote(NULL), env, calls)
  times <- matrix(NA_real_, reps, length(exprs), dimnames = list(NULL, names(exprs)))
  for (f in c(loops, empty)) f()  # warm up
  for (r in seq_len(reps)) {
    for (i in sample(seq_along(loops))) {
      t0 <- bench::hires_time()
      loops[[i]]()
      times[r, i] <- as.numeric(bench::hires_time() - t0)
    }
    t0 <- bench::hires_time()
    empty()
    times[r, ] <- (times[r, ] - as.numeric(bench::hires_time() - t0)) / calls
  }
  times
}

rows <- list()
row <- function(times, what, peer, target, N) {
  ratio <- times[, what] / times[, peer]
  q <- quantile(ratio, c(0.25, 0.75), names = FALSE)
  r <- median(ratio)
  rows[[length(rows) + 1L]] <<- data.frame(
    N = format(N, scientific = TRUE), call = what, "us/call" = sprintf("%.2f", median(times[, what]) * 1e6),
    peer = peer, "peer us" = sprintf("%.2f", median(times[, peer]) * 1e6), ratio = sprintf("%.3f", r),
    spread = sprintf("%.2f-%.2f", q[1], q[2]), target = if (is.na(target)) "-" else sprintf("<= %.2f", target),
    met = if (is.na(target)) "-" else if (r <= target) "yes" else "NO", check.names = FALSE)
}
# At least ten calls a timing: a collection that a call makes due then costs
# each contender its share, instead of falling on whichever single call
# crosses the trigger (with one call a timing at 1e5 weights, ess_R timed
# 164 us a call in one run and 621 us in the next).
calls_at <- function(N) max(10L, as.integer(2e5 / (N + 50)))
reps_at <- function(N) if (N <= 1e4) 31L else if (N <= 1e5) 21L else 11L

# resample() at small N.
for (N in c(10, 100)) {
  env <- new.env()
  w <- rexp(N)
  env$w <- w / sum(w)
  env$N <- N
  exprs <- c(lapply(setNames(resample_methods, resample_methods),
                    function(m) bquote(resample(w, N, .(m)))),
             list("sample.int" = quote(sample.int(N, N, TRUE, w)),
                  "findInterval" = quote(findInterval((runif(1) + 0:(N - 1)) / N, cumsum(w)) + 1L),
                  # What resample() cannot do without: the call of the routine
                  # and the one pass over w that decides its sum; then the same
                  # in a function of resample()'s arguments that checks none.
                  ".C + 1 + sum(w)" = quote({ sum(w); .C(resample_R, nW, w, nW, ids, 3L, NAOK = TRUE)[[4L]] + 1L }),
                  "unchecked(w, N)" = quote(unchecked(w, N, "systematic"))))
  env$resample_R <- getNativeSymbolInfo("resample_R", "tavrin")
  env$nW <- as.integer(N)
  env$ids <- integer(N)
  env$unchecked <- compiler::cmpfun(function(w, n = length(w), method = "systematic", log = FALSE) {
    sum(w)
    .C(resample_R, length(w), w, as.integer(n), integer(n), 3L, NAOK = TRUE)[[4L]] + 1L
  })
  environment(env$unchecked) <- env
  times <- rounds(exprs, env, calls_at(N), reps_at(N))
  for (m in names(exprs)[1:6]) row(times, m, "sample.int", if (N == 10) 1.6 else 1.0, N)
  row(times, "systematic", "findInterval", NA, N)
  row(times, ".C + 1 + sum(w)", "sample.int", NA, N)
  row(times, "unchecked(w, N)", "sample.int", NA, N)
}

# The diagnostics and renormalize() on linear weights, against their routine.
for (N in c(10, 1e4, 1e5, 1e6)) {
  env <- new.env()
  w <- rexp(N)
  env$w1 <- w / sum(w)  # adds up to 1 within the tolerance
  env$w3 <- 3 * w       # does not
  exprs <- list()
  for (f in c("ess", "cov2", "entropy")) {
    exprs[[paste0(f, "(w1)")]] <- bquote(.(as.name(f))(w1))
    exprs[[paste0(f, "(w3)")]] <- bquote(.(as.name(f))(w3))
    exprs[[paste0(f, "_R")]] <- bquote(.C(.(paste0(f, "_R")), length(w1), w1, value = double(1), NAOK = TRUE,
                                          PACKAGE = "tavrin"))
  }
  exprs[["sum(w1)"]] <- quote(sum(w1))  # the pass that decides whether w1 adds up to 1
  exprs[["renormalize(w3)"]] <- quote(renormalize(w3))
  exprs[["renormalize_R"]] <- quote(.C("renormalize_R", w3, length(w3), 0L, NAOK = TRUE, PACKAGE = "tavrin"))
  times <- rounds(exprs, env, calls_at(N), reps_at(N))
  # At ten weights the one check of the weights and the .C call are most
  # of the cost, and no target is kept there.
  target <- if (N == 10) NA else 2.2
  for (f in c("ess", "cov2", "entropy"))
    for (x in c("w1", "w3")) row(times, sprintf("%s(%s)", f, x), paste0(f, "_R"), target, N)
  row(times, "renormalize(w3)", "renormalize_R", target, N)
  row(times, "sum(w1)", "ess_R", NA, N)
}

# The log forms against the R one-liners.
for (N in c(1e4, 1e5, 1e6)) {
  env <- new.env()
  env$lw <- log(rexp(N)) - 700
  exprs <- list(
    "ess(lw, log = TRUE)" = quote(ess(lw, log = TRUE)),
    "sum(x)^2 / sum(x^2)" = quote({ x <- exp(lw - max(lw)); sum(x)^2 / sum(x^2) }),
    "renormalize(lw, log = TRUE)" = quote(renormalize(lw, log = TRUE)),
    "x / sum(x)" = quote({ x <- exp(lw - max(lw)); x / sum(x) }),
    "entropy(lw, log = TRUE)" = quote(entropy(lw, log = TRUE)),
    "-sum(p * log2(p))" = quote({ x <- exp(lw - max(lw)); p <- x / sum(x); -sum(p * log2(p)) }))
  times <- rounds(exprs, env, calls_at(N), reps_at(N))
  row(times, "ess(lw, log = TRUE)", "sum(x)^2 / sum(x^2)", 1.0, N)
  row(times, "renormalize(lw, log = TRUE)", "x / sum(x)", 0.9, N)
  row(times, "entropy(lw, log = TRUE)", "-sum(p * log2(p))", 0.9, N)
}

cat(sprintf("Medians of 31/21/11 rounds at N <= 1e4 / 1e5 / 1e6, interleaved; %s; tavrin %s\n\n",
            R.version.string, packageVersion("tavrin")))
table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = TRUE)
cat(sprintf("\nTargets met: %d of %d%s\n", sum(table$met == "yes"), sum(table$met != "-"),
            if (!any(table$met == "NO")) "" else
              paste0("; NOT met: ", paste(table$call[table$met == "NO"], table$N[table$met == "NO"], collapse = ", "))))
