# Runs as the jobs of a Slurm cluster: what launching a job costs, and the
# speed-up of 16 filter runs of about 2 s each against plan(sequential), in
# as many jobs as the partition has cores (the default) and in fewer.  The
# cluster is the one-node cluster of tools/slurm-cluster, or any other that
# SLURM_CONF (and TAVRIN_SLURM_TEMPLATE, for a template of its own) names:
#
#   tools/slurm-cluster run out/slurm env R_LIBS=out/Rlib Rscript bench/slurm.R
#
# future.batchtools launches serially, writing a registry and calling
# sbatch for each job, so a call's jobs cost their launch one after the
# other before the last starts.

library(tavrin)
library(future)

template <- Sys.getenv("TAVRIN_SLURM_TEMPLATE", system.file("templates", "slurm.tmpl", package = "tavrin"))
options(future.cache.path = file.path(tempdir(), "registries"))
slurm <- function(workers) plan(future.batchtools::batchtools_slurm, template = template, workers = workers,
                                resources = list(walltime = 600))

y <- as.numeric(datasets::Nile)
model <- list(init = function(n) rnorm(n, 1100, 300), transition = function(x, t) x + rnorm(length(x), 0, 38),
              log_density = function(y_t, x, t) dnorm(y_t, x, 123, log = TRUE))
seconds <- function(expr) {
  t0 <- Sys.time()
  force(expr)
  as.numeric(Sys.time() - t0, units = "secs")
}

plan(sequential)
n <- 2e4
n <- round(n * 2 / seconds(particle_filter(y, model, n = n, progress = FALSE)))  # a run of about 2 s
cores <- as.integer(strsplit(system2("sinfo", c("-h", "-o", "%C"), stdout = TRUE)[[1]], "/")[[1]][[4]])

# Launch: 8 trivial futures made one after the other, then one trivial job
# from its launch to its value (sbatch, the node starting R and batchtools,
# the result read back).
slurm(100)
launch <- seconds(jobs <- lapply(1:8, function(i) future(NULL)))
invisible(lapply(jobs, value))
round_trip <- median(vapply(1:3, function(i) seconds(value(future(NULL))), 1))
cat(sprintf("\nSlurm, %d cores: launching a job %.2f s (8 in %.1f s); one trivial job, launch to value, %.1f s\n",
            cores, launch / 8, launch, round_trip))

runs <- 16
plan(sequential)
set.seed(1)
sequential_time <- seconds(ref <- particle_filter(y, model, n = n, runs = runs, progress = FALSE))
cat(sprintf("\n%d runs at n = %d (%.1f s a run): plan(sequential) %.1f s\n\n", runs, n, sequential_time / runs,
            sequential_time))
cat(sprintf("%-28s %8s %9s %s\n", "jobs", "seconds", "speed-up", "same runs"))
for (jobs in unique(c(min(runs, cores), 8, 4))) {
  slurm(100)
  options(tavrin.jobs = if (jobs == min(runs, cores)) NULL else jobs)
  set.seed(1)
  time <- seconds(out <- particle_filter(y, model, n = n, runs = runs, progress = FALSE))
  label <- if (jobs == min(runs, cores)) sprintf("%d (default: the cores)", jobs) else sprintf("%d (tavrin.jobs)", jobs)
  cat(sprintf("%-28s %8.1f %9.2f %s\n", label, time, sequential_time / time,
              identical(lapply(out, `[[`, "loglik"), lapply(ref, `[[`, "loglik"))))
}
options(tavrin.jobs = NULL)
plan(sequential)
