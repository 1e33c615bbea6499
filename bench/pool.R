# The pool of tavrin_pool.h against RcppParallel::parallelFor (TBB) and an
# OpenMP loop (schedule(dynamic)) on the per-time work of a filter with
# threads: the Nile's move and weigh of n particles in blocks of 256, each
# on its own xoshiro256+ stream, one parallel-for a time, 100 times a run
# (bench/pool/pool.cpp, compiled here with Rcpp::sourceCpp()).  Each run
# makes its streams and its threads as a filter does.  "pool" is the pool
# given the threads asked for; "pool_filter" the pool as particle_filter()
# makes it, with no more threads than the blocks and the processors the
# process may run on.  TBB and OpenMP are given the threads asked for.
#
# Threads 1, 2 and 6, in an R process held by taskset to 2 processors
# (0,1) and in one held to 6 (0-5), at n = 1e4, 1e5 and 1e6 (1e4 and 1e5
# under TAVRIN_BENCH_QUICK=1).  After a round that is not counted, each
# round runs every number of threads, and in it every scheduler, in an
# order reversed from one round to the next; the tables give medians, the
# ratios the median of the ratios within a round.  Every scheduler and
# number of threads must leave the same particles and block sums.  Also
# the cost of a parallel-for alone: the same 40 blocks (n = 1e4) doing
# nothing.  Target: on 2 processors, threads = 6 at most 1.3 times
# threads = 1 for the pool.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/pool.R)

child <- Sys.getenv("TAVRIN_BENCH_POOL_CHILD")
quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
schedulers <- c("pool", "tbb", "openmp", "pool_filter")

build <- function(cache) {
  if (!requireNamespace("RcppParallel", quietly = TRUE))
    stop("bench/pool.R needs RcppParallel (Debian's r-cran-rcppparallel: tools/install-deps bench)")
  Sys.setenv(PKG_CPPFLAGS = paste0("-I", system.file("examples", package = "tavrin", mustWork = TRUE)),
             PKG_CXXFLAGS = "-Wno-deprecated-declarations", PKG_LIBS = "-ltbb")
  Rcpp::sourceCpp(file.path(Sys.getenv("TAVRIN_BENCH_POOL_DIR"), "pool", "pool.cpp"), cacheDir = cache,
                  env = globalenv(), verbose = FALSE)
}

measure <- function() {
  sizes <- if (quick) c(1e4, 1e5) else c(1e4, 1e5, 1e6)
  rounds <- if (quick) c(5, 3) else c(9, 5, 3)
  threads <- c(1L, 2L, 6L)
  steps <- 100L
  rows <- list()
  for (j in seq_along(sizes)) {
    seen <- NULL
    for (r in 0:rounds[j]) {
      for (k in if (r %% 2) rev(threads) else threads) {
        got <- pool_round(sizes[j], k, steps, FALSE, r %% 2 == 1)
        if (is.null(seen)) seen <- got$checksum[[1]]
        if (any(got$checksum != seen))
          stop(sprintf("n = %g, threads = %d: the schedulers' blocks differ (%s)", sizes[j], k,
                       paste(format(got$checksum, digits = 17), collapse = ", ")))
        if (r > 0)
          rows[[length(rows) + 1]] <- data.frame(n = sizes[j], threads = k, round = r, scheduler = schedulers,
                                                 us = 1e6 * got$seconds[schedulers] / steps)
      }
    }
  }
  empty <- list()
  for (r in 0:21)
    for (k in if (r %% 2) rev(threads) else threads) {
      got <- pool_round(1e4, k, 1000L, TRUE, r %% 2 == 1)
      if (r > 0)
        empty[[length(empty) + 1]] <- data.frame(threads = k, round = r, scheduler = schedulers,
                                                 us = 1e6 * got$seconds[schedulers] / 1000)
    }
  list(cpus = pool_usable_cpus(), times = do.call(rbind, rows), empty = do.call(rbind, empty))
}

if (nzchar(child)) {
  build(Sys.getenv("TAVRIN_BENCH_POOL_CACHE"))
  saveRDS(measure(), child)
  quit(save = "no")
}

# The parent: builds once into a cache that the children share, then runs
# one child for each set of processors.
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE)[1])
Sys.setenv(TAVRIN_BENCH_POOL_DIR = normalizePath(dirname(script)),
           TAVRIN_BENCH_POOL_CACHE = file.path(tempdir(), "tavrin-bench-pool"))
build(Sys.getenv("TAVRIN_BENCH_POOL_CACHE"))
sets <- c("0,1", "0-5")
if (!nzchar(Sys.which("taskset"))) stop("bench/pool.R needs taskset (Linux)")
# TAVRIN_BENCH_POOL_RESULTS: a file that keeps the figures, read instead of
# measuring where it exists.
kept <- Sys.getenv("TAVRIN_BENCH_POOL_RESULTS")
results <- if (nzchar(kept) && file.exists(kept)) readRDS(kept) else lapply(sets, function(cpus) {
  out <- tempfile(fileext = ".rds")
  status <- system2("taskset", c("-c", cpus, file.path(R.home("bin"), "Rscript"), shQuote(script)),
                    env = paste0("TAVRIN_BENCH_POOL_CHILD=", out))
  if (status != 0 || !file.exists(out)) stop(sprintf("bench/pool.R: the run on processors %s failed", cpus))
  readRDS(out)
})
if (nzchar(kept) && !file.exists(kept)) saveRDS(results, kept)

md <- function(df) {
  cat("| ", paste(names(df), collapse = " | "), " |\n", sep = "")
  cat("|", strrep("---|", ncol(df)), "\n", sep = "")
  for (i in seq_len(nrow(df))) cat("| ", paste(df[i, ], collapse = " | "), " |\n", sep = "")
}
f3 <- function(x) formatC(x, digits = 3, format = "fg")
# The median over rounds of a ratio taken within each round.
paired <- function(times, num, den) {
  stats::median(times$us[num] / times$us[den][match(times$round[num], times$round[den])])
}

cat(sprintf("The pool against TBB and OpenMP, %s; %s; load average %s\n\n",
            R.version.string, paste(system2("nproc", "--all", stdout = TRUE), "processors"),
            paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " ")))

cat("Microseconds a step (medians), and TBB's and OpenMP's against the pool's (paired):\n\n")
table <- do.call(rbind, lapply(seq_along(sets), function(i) {
  tm <- results[[i]]$times
  keys <- unique(tm[c("n", "threads")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(j) {
    t <- tm[tm$n == keys$n[j] & tm$threads == keys$threads[j], ]
    us <- sapply(schedulers, function(s) stats::median(t$us[t$scheduler == s]))
    pool <- t$scheduler == "pool"
    data.frame(processors = results[[i]]$cpus, n = format(keys$n[j], scientific = TRUE), threads = keys$threads[j],
               pool = f3(us[["pool"]]), tbb = f3(us[["tbb"]]), openmp = f3(us[["openmp"]]),
               "pool as the filter" = f3(us[["pool_filter"]]),
               "tbb / pool" = f3(paired(t, t$scheduler == "tbb", pool)),
               "openmp / pool" = f3(paired(t, t$scheduler == "openmp", pool)), check.names = FALSE)
  }))
}))
md(table)

cat("\nthreads = k against threads = 1 on the same processors, the time a step (paired medians; target at k = 6 on",
    "2 processors: <= 1.3 for the pool):\n\n")
over <- do.call(rbind, lapply(seq_along(sets), function(i) {
  tm <- results[[i]]$times
  keys <- unique(tm[tm$threads > 1, c("n", "threads")])
  do.call(rbind, lapply(seq_len(nrow(keys)), function(j) {
    ratio <- sapply(schedulers, function(s) {
      at <- tm$n == keys$n[j] & tm$scheduler == s
      paired(tm, at & tm$threads == keys$threads[j], at & tm$threads == 1)
    })
    judged <- results[[i]]$cpus == 2 && keys$threads[j] == 6
    data.frame(processors = results[[i]]$cpus, n = format(keys$n[j], scientific = TRUE), k = keys$threads[j],
               pool = f3(ratio[["pool"]]), tbb = f3(ratio[["tbb"]]), openmp = f3(ratio[["openmp"]]),
               "pool as the filter" = f3(ratio[["pool_filter"]]),
               "pool met" = if (!judged) "-" else if (ratio[["pool"]] <= 1.3) "yes" else "NO", check.names = FALSE)
  }))
}))
md(over)

cat("\nA parallel-for alone: microseconds a step of 40 blocks doing nothing (medians of 21):\n\n")
empty <- do.call(rbind, lapply(seq_along(sets), function(i) {
  e <- results[[i]]$empty
  do.call(rbind, lapply(unique(e$threads), function(k) {
    us <- sapply(schedulers, function(s) stats::median(e$us[e$threads == k & e$scheduler == s]))
    data.frame(processors = results[[i]]$cpus, threads = k, pool = f3(us[["pool"]]), tbb = f3(us[["tbb"]]),
               openmp = f3(us[["openmp"]]), "pool as the filter" = f3(us[["pool_filter"]]), check.names = FALSE)
  }))
}))
md(empty)
