# The pool of tavrin_pool.h against RcppParallel::parallelFor (TBB) and an
# OpenMP loop (schedule(dynamic)) on the per-time work of a filter with
# threads: the Nile's move and weigh of n particles in blocks of 256, each
# on its own xoshiro256+ stream, one parallel-for a time, then systematic
# resampling in the calling thread, 100 times a run (bench/pool/pool.cpp,
# compiled here with Rcpp::sourceCpp()).  Each run makes its streams and
# its threads as a filter does.  The contenders:
#   pool         the pool given the threads asked for, a block at a time;
#   pool_filter  the pool with no more threads than the blocks and the
#                processors the process may run on, as particle_filter()
#                makes it, one block at a time;
#   pool_runs    pool_filter handed runs of neighbouring blocks, 4 a
#                thread, by Pool::run_runs() as particle_filter() hands them;
#   pool_spin    pool_runs on the pool of bench/pool/spin_pool.h, whose
#                waits spin for 50 microseconds before they block;
#   tbb, openmp  given the threads asked for (TBB takes ranges of blocks;
#                TBB itself keeps to the processors it may run on).
# Each in two layouts of the streams and the blocks' sums: side by side, as
# the filter keeps them ("filter": a stream takes 56 bytes, so that the
# streams of neighbouring blocks share cache lines), and on cache lines of
# their own ("padded").
#
# Threads 1, 2 and 6, in an R process held by taskset to 2 processors
# (0,1) and in one held to 6 (0-5), at n = 1e4, 1e5 and 1e6 (1e4 and 1e5
# under TAVRIN_BENCH_QUICK=1).  After a round that is not counted, each
# round runs every layout, number of threads and scheduler, in an order
# reversed from one round to the next; the tables give medians, the ratios
# the median of the ratios within a round.  Every scheduler, layout and
# number of threads must leave the same particles and block sums.  Also
# the cost of a parallel-for alone: the same 40 blocks (n = 1e4) doing
# nothing.  Target: on 2 processors, threads = 6 at most 1.3 times
# threads = 1 for the pool.  Some 11 minutes (TAVRIN_BENCH_QUICK=1: 1);
# TAVRIN_BENCH_POOL_RESULTS=file keeps the figures there, and prints them
# again from it without measuring.
#
# Measured (2027-01-04, 15 processors shared, the streams side by side;
# bench/README.md has the table): threads = 6 against 1 on 2 processors,
# the pool given all 6, 1.17 / 0.93 / 0.77 at n = 1e4 / 1e5 / 1e6 (met).
# At n >= 1e5 TBB takes 0.59 to 0.91 of the pool as the filter uses it, the
# pool handed runs of blocks 0.64 to 0.88, within 0 to 9 % of TBB; OpenMP
# 0.93 to 1.20.  At 1e4 the spinning waits take 0.75 to 0.78, TBB 0.80 to
# 1.06.
#
#   make bench            (or: R_LIBS=<library with tavrin> Rscript bench/pool.R)

child <- Sys.getenv("TAVRIN_BENCH_POOL_CHILD")
quick <- nzchar(Sys.getenv("TAVRIN_BENCH_QUICK"))
schedulers <- c("pool", "pool_filter", "pool_runs", "pool_spin", "tbb", "openmp")
layouts <- c("filter", "padded")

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
  rounds <- if (quick) c(5, 3) else c(9, 5, 2)
  threads <- c(1L, 2L, 6L)
  steps <- 100L
  rows <- list()
  for (j in seq_along(sizes)) {
    seen <- NULL
    for (r in 0:rounds[j])
      for (layout in if (r %% 2) rev(layouts) else layouts)
        for (k in if (r %% 2) rev(threads) else threads) {
          got <- pool_round(sizes[j], k, steps, FALSE, r %% 2 == 1, layout == "padded")
          if (is.null(seen)) seen <- got$checksum[[1]]
          if (any(got$checksum != seen))
            stop(sprintf("n = %g, threads = %d, layout %s: the schedulers' blocks differ (%s)", sizes[j], k, layout,
                         paste(format(got$checksum, digits = 17), collapse = ", ")))
          if (r > 0)
            rows[[length(rows) + 1]] <- data.frame(layout = layout, n = sizes[j], threads = k, round = r,
                                                   scheduler = schedulers, us = 1e6 * got$seconds[schedulers] / steps)
        }
  }
  empty <- list()
  for (r in 0:21)
    for (k in if (r %% 2) rev(threads) else threads) {
      got <- pool_round(1e4, k, 1000L, TRUE, r %% 2 == 1, FALSE)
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
if (!nzchar(Sys.which("taskset"))) stop("bench/pool.R needs taskset (Linux)")
# Processors 0 to 5 where this process may run on six.
sets <- c("0,1", "0-5")[c(TRUE, as.integer(system2("nproc", stdout = TRUE)) >= 6)]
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

cat(sprintf("The pool against TBB and OpenMP, %s; %s; load average %s; a stream %d bytes\n\n",
            R.version.string, paste(system2("nproc", "--all", stdout = TRUE), "processors"),
            paste(utils::head(strsplit(readLines("/proc/loadavg"), " ")[[1]], 3), collapse = " "),
            pool_stream_bytes()))

cat("Microseconds a step (medians), and the others against the pool as the filter makes it (paired):\n\n")
table <- do.call(rbind, lapply(seq_along(sets), function(i) {
  tm <- results[[i]]$times
  keys <- unique(tm[c("layout", "n", "threads")])
  keys <- keys[order(keys$layout, keys$n, keys$threads), ]
  do.call(rbind, lapply(seq_len(nrow(keys)), function(j) {
    t <- tm[tm$layout == keys$layout[j] & tm$n == keys$n[j] & tm$threads == keys$threads[j], ]
    us <- sapply(schedulers, function(s) f3(stats::median(t$us[t$scheduler == s])))
    base <- t$scheduler == "pool_filter"
    vs <- sapply(setdiff(schedulers, "pool_filter"), function(s) f3(paired(t, t$scheduler == s, base)))
    names(vs) <- paste(names(vs), "/ filter")
    data.frame(streams = keys$layout[j], processors = results[[i]]$cpus, n = format(keys$n[j], scientific = TRUE),
               threads = keys$threads[j], t(us), t(vs), check.names = FALSE)
  }))
}))
md(table)

cat("\nthreads = k against threads = 1 on the same processors and layout, the time a step (paired medians;",
    "target at k = 6 on 2 processors: <= 1.3 for the pool):\n\n")
over <- do.call(rbind, lapply(seq_along(sets), function(i) {
  tm <- results[[i]]$times
  keys <- unique(tm[tm$threads > 1, c("layout", "n", "threads")])
  keys <- keys[order(keys$layout, keys$n, keys$threads), ]
  do.call(rbind, lapply(seq_len(nrow(keys)), function(j) {
    ratio <- sapply(schedulers, function(s) {
      at <- tm$layout == keys$layout[j] & tm$n == keys$n[j] & tm$scheduler == s
      paired(tm, at & tm$threads == keys$threads[j], at & tm$threads == 1)
    })
    judged <- results[[i]]$cpus == 2 && keys$threads[j] == 6
    data.frame(streams = keys$layout[j], processors = results[[i]]$cpus, n = format(keys$n[j], scientific = TRUE),
               k = keys$threads[j], t(f3(ratio)),
               "pool met" = if (!judged) "-" else if (ratio[["pool"]] <= 1.3) "yes" else "NO", check.names = FALSE)
  }))
}))
md(over)

cat("\nThe time a step over the ideal, t_k - t_1 / min(k, processors), in microseconds (medians):\n\n")
ideal <- do.call(rbind, lapply(seq_along(sets), function(i) {
  tm <- results[[i]]$times
  keys <- unique(tm[tm$threads > 1, c("layout", "n", "threads")])
  keys <- keys[order(keys$layout, keys$n, keys$threads), ]
  do.call(rbind, lapply(seq_len(nrow(keys)), function(j) {
    at <- tm$layout == keys$layout[j] & tm$n == keys$n[j]
    us <- sapply(schedulers, function(s) {
      one <- stats::median(tm$us[at & tm$threads == 1 & tm$scheduler == s])
      f3(stats::median(tm$us[at & tm$threads == keys$threads[j] & tm$scheduler == s]) -
           one / min(keys$threads[j], results[[i]]$cpus))
    })
    data.frame(streams = keys$layout[j], processors = results[[i]]$cpus, n = format(keys$n[j], scientific = TRUE),
               k = keys$threads[j], t(us), check.names = FALSE)
  }))
}))
md(ideal)

cat("\nA parallel-for alone: microseconds a step of 40 blocks doing nothing (medians of 21):\n\n")
empty <- do.call(rbind, lapply(seq_along(sets), function(i) {
  e <- results[[i]]$empty
  do.call(rbind, lapply(unique(e$threads), function(k) {
    us <- sapply(schedulers, function(s) f3(stats::median(e$us[e$threads == k & e$scheduler == s])))
    data.frame(processors = results[[i]]$cpus, threads = k, t(us), check.names = FALSE)
  }))
}))
md(empty)
