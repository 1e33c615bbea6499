# The compile cache of cpp_model(): processes sharing one cache, builds that
# follow every file the compile reads, the paths it cannot use, and the
# compiler's messages. Each test compiles, so none runs under
# TAVRIN_TEST_LIGHT.

skip_without_compiler()
skip_if(light, "compiles models")

nile_file <- system.file("examples", "nile_model.cpp", package = "tavrin")
nile_theta <- c(log_q = 7, log_r = 9.6)

# expr evaluated with the options opts, each put back afterwards.
with_options <- function(opts, expr) {
  old <- options(opts)
  on.exit(options(old))
  expr
}

# A fresh folder under the session's temporary folder.
fresh_dir <- function(name) {
  dir <- file.path(tempfile("cache-"), name)
  dir.create(dir, recursive = TRUE)
  normalizePath(dir)
}

# The folder name, mtime and size of every file under dir.
snapshot <- function(dir) {
  files <- list.files(dir, recursive = TRUE, all.files = TRUE, full.names = TRUE, include.dirs = TRUE)
  info <- file.info(files)[, c("size", "mtime")]
  info[order(rownames(info)), ]
}

# count R processes started at once, each loading `file` with cpp_model()
# from `cache` and running one filter under seed 1: for each, the time
# cpp_model() took and the log-likelihood, or its error's message and class,
# or the process's output when it died. nobody: run them as the user nobody
# (the session being root, whom no permission stops), from `work`, a folder
# that user can read.
load_at_once <- function(count, file, cache, nobody = FALSE, work = tempfile("procs-")) {
  dir.create(work, showWarnings = FALSE)
  script <- file.path(work, "load.R")
  writeLines(c(sprintf(".libPaths(%s)", paste(deparse(.libPaths()), collapse = "")),
               sprintf("options(tavrin.cache = %s)", deparse(cache)),
               "out <- tryCatch({",
               sprintf("  time <- system.time(family <- tavrin::cpp_model(%s))[['elapsed']]", deparse(file)),
               "  set.seed(1)",
               "  pf <- tavrin::particle_filter(datasets::Nile, family(c(log_q = 7, log_r = 9.6)), n = 50, progress = FALSE)",
               "  list(time = time, loglik = pf$loglik)",
               "}, error = function(e) list(error = conditionMessage(e), class = class(e)))",
               "saveRDS(out, commandArgs(TRUE)[[1]])"), script)
  outs <- file.path(work, sprintf("out%d.rds", seq_len(count)))
  logs <- file.path(work, sprintf("log%d.txt", seq_len(count)))
  Sys.chmod(work, "0777", use_umask = FALSE)
  rscript <- file.path(R.home("bin"), "Rscript")
  for (i in seq_len(count))
    if (nobody) system2("setpriv", c("--reuid=65534", "--regid=65534", "--clear-groups", rscript, shQuote(script),
                                     shQuote(outs[[i]])), wait = FALSE, stdout = logs[[i]], stderr = logs[[i]])
    else system2(rscript, c(shQuote(script), shQuote(outs[[i]])), wait = FALSE, stdout = logs[[i]], stderr = logs[[i]])
  halted <- function() any(vapply(logs, function(l) file.exists(l) && any(grepl("Execution halted", readLines(l, warn = FALSE))), NA))
  deadline <- Sys.time() + 300
  while (!all(file.exists(outs)) && !halted() && Sys.time() < deadline) Sys.sleep(0.2)
  Sys.sleep(0.3)  # the last saveRDS() may be under way
  lapply(seq_len(count), function(i)
    if (file.exists(outs[[i]])) readRDS(outs[[i]]) else list(error = paste(readLines(logs[[i]], warn = FALSE), collapse = "\n")))
}
loaded <- function(out) is.null(out$error)

test_that("processes compiling into one cold cache, then loading from it warm, all succeed and build once", {
  # A cache path with a quote and a space, which the build must not put in a command unquoted.
  cache <- fresh_dir("it's a cache")
  file <- file.path(dirname(cache), "nile.cpp")
  file.copy(nile_file, file)
  cold <- load_at_once(4, file, cache)
  for (out in cold) expect_true(loaded(out), info = out$error)
  skip_if(!all(vapply(cold, loaded, NA)))
  logliks <- vapply(cold, `[[`, 0, "loglik")
  expect_identical(unique(logliks), logliks[[1]])
  builds <- list.files(file.path(cache, "builds"), all.files = TRUE, no.. = TRUE)
  expect_length(builds, 1L)  # one build, no temporary folder left behind

  before <- snapshot(cache)
  warm <- load_at_once(6, file, cache)
  for (out in warm) expect_true(loaded(out), info = out$error)
  skip_if(!all(vapply(warm, loaded, NA)))
  expect_identical(vapply(warm, `[[`, 0, "loglik"), rep(logliks[[1]], 6))
  # A warm load compiles nothing and writes nothing: the cache is as it was,
  # and each load takes a fraction of a compile.
  expect_identical(snapshot(cache), before)
  expect_lt(max(vapply(warm, `[[`, 0, "time")), min(vapply(cold, `[[`, 0, "time")) / 3)
})

test_that("a build follows the headers the model includes and tavrin's, in this session and in new ones", {
  cache <- fresh_dir("headers")
  dir <- dirname(cache)
  writeLines("#define INIT_MEAN 1120", file.path(dir, "mean.h"))
  file <- file.path(dir, "nile.cpp")
  writeLines(sub("#include <cmath>", "#include <cmath>\n#include \"mean.h\"",
                 gsub("rng.normal(1120, 100)", "rng.normal(INIT_MEAN, 100)", readLines(nile_file), fixed = TRUE),
                 fixed = TRUE), file)
  old <- options(tavrin.cache = cache)
  on.exit(options(old), add = TRUE)
  first_mean <- function() {
    set.seed(1)
    mean(cpp_model(file)(nile_theta)$init(2000))
  }
  expect_equal(first_mean(), 1120, tolerance = 0.01)
  key <- tavrin:::compiled_model(normalizePath(file), cache)$key
  writeLines("#define INIT_MEAN 5000", file.path(dir, "mean.h"))
  expect_equal(first_mean(), 5000, tolerance = 0.01)
  # The build of the edited header is found again by a new session; the old one stays for the old header.
  expect_length(list.files(file.path(cache, "builds")), 2L)
  writeLines("#define INIT_MEAN 1120", file.path(dir, "mean.h"))
  expect_identical(tavrin:::compiled_model(normalizePath(file), cache)$key, key)

  # tavrin's own headers: a copy of them with the same contents gives the same
  # build; an edit of the copy gives another.
  include <- file.path(dir, "include")
  dir.create(include)
  file.copy(list.files(tavrin:::tavrin_include(), full.names = TRUE), include)
  expect_identical(tavrin:::compiled_model(normalizePath(file), cache, include)$key, key)
  # Each of the headers that run a model's filter.
  for (header in c("tavrin_model.h", "tavrin_pool.h")) {
    copy <- file.path(include, header)
    kept <- readLines(copy)
    cat("// edited\n", file = copy, append = TRUE)
    expect_false(identical(tavrin:::compiled_model(normalizePath(file), cache, include)$key, key), label = header)
    writeLines(kept, copy)
  }
})

test_that("paths the cache cannot use give classed errors that name them", {
  dir <- fresh_dir("paths")
  a_file <- file.path(dir, "a-file")
  writeLines("", a_file)
  quoted <- file.path(dir, "say \"hi\".cpp")
  file.copy(nile_file, quoted)
  cases <- list(list(file = dir, cache = file.path(dir, "cache"), "is a folder; give the path of a C++ file"),
                list(file = quoted, cache = file.path(dir, "cache"), "holds a \" or a line break"),
                list(file = nile_file, cache = a_file, "is a file, not a folder"))
  for (case in cases) {
    err <- expect_error(with_options(list(tavrin.cache = case$cache), cpp_model(case$file)),
                        class = "tavrin_argument_error")
    expect_match(conditionMessage(err), case[[3]], fixed = TRUE)
    expect_match(conditionMessage(err), if (case$cache == a_file) a_file else basename(case$file), fixed = TRUE)
  }
})

test_that("a read-only cache: a cold one is a classed error naming it, a warm one loads", {
  root <- unname(Sys.info()[["effective_user"]]) == "root"
  skip_if(root && !nzchar(Sys.which("setpriv")), "running as root, without setpriv to run as another user")
  if (root) {  # the library tavrin is installed in may be the session's user's alone, as under R CMD check
    probe <- sprintf(".libPaths(%s); cat(requireNamespace('tavrin', quietly = TRUE))",
                     paste(deparse(.libPaths()), collapse = ""))
    seen <- suppressWarnings(system2("setpriv", c("--reuid=65534", "--regid=65534", "--clear-groups",
                                                  file.path(R.home("bin"), "Rscript"), "-e", shQuote(probe)),
                                     stdout = TRUE, stderr = FALSE))
    skip_if(!identical(seen, "TRUE"), "the user nobody cannot read the library tavrin is installed in")
  }
  # A folder that another user can reach, unlike the session's temporary folder.
  top <- tempfile("tavrin-ro-", tmpdir = if (root) "/tmp" else tempdir())
  dir.create(top)
  on.exit(unlink(top, recursive = TRUE), add = TRUE)
  Sys.chmod(top, "0755")
  cache <- file.path(top, "cache")
  dir.create(cache)
  file <- file.path(top, "nile.cpp")
  file.copy(nile_file, file)
  Sys.chmod(file, "0644")
  Sys.chmod(cache, "0555")
  cold <- load_at_once(1, file, cache, nobody = root, work = file.path(top, "cold"))[[1]]
  expect_true("tavrin_argument_error" %in% cold$class, info = cold$error)
  expect_match(cold$error, sprintf("cannot write to the compile cache '%s'", cache), fixed = TRUE)
  Sys.chmod(cache, "0755")
  with_options(list(tavrin.cache = cache), cpp_model(file))
  Sys.chmod(c(cache, list.files(cache, recursive = TRUE, include.dirs = TRUE, full.names = TRUE)), "0555")
  before <- snapshot(cache)
  warm <- load_at_once(1, file, cache, nobody = root, work = file.path(top, "warm"))[[1]]
  expect_true(loaded(warm), info = warm$error)
  expect_identical(snapshot(cache), before)
  Sys.chmod(c(cache, list.files(cache, recursive = TRUE, include.dirs = TRUE, full.names = TRUE)), "0755")
})

test_that("the compiler's messages name the line of the file and the log, with a hint for a missing TAVRIN_MODEL", {
  cache <- fresh_dir("messages")
  model_file <- function(name, log_density = "const tavrin::Observation &y, tavrin::ConstParticles x, int, double *g",
                         last = "TAVRIN_MODEL(M)") {
    path <- file.path(dirname(cache), name)
    writeLines(c("#include <tavrin_model.h>", "class M {", " public:",
                 "  explicit M(const tavrin::Parameters &p) : s(p[\"s\"]) {}",
                 "  void init(tavrin::Particles x) const { for (int k = 0; k < x.size(); ++k) x(k) = R::norm_rand(); }",
                 "  void transition(tavrin::Particles, int) const {}",
                 sprintf("  void log_density(%s) const {", log_density),
                 "    for (int k = 0; k < x.size(); ++k) g[k] = R::dnorm(y, x(k), s, 1);",
                 "  }", "  double s;", "};", last), path)
    path
  }
  compile <- function(path) {
    err <- NULL
    printed <- capture.output(type = "message", capture.output(type = "output",
      err <- tryCatch(with_options(list(tavrin.cache = cache), cpp_model(path)), tavrin_compile_error = identity)))
    list(err = err, printed = printed)
  }
  # log_density without its time: the compiler's error is in tavrin's header, its note on line 7 of the file.
  wrong <- compile(model_file("wrong.cpp", log_density = "const tavrin::Observation &y, tavrin::ConstParticles x, double *g"))
  expect_s3_class(wrong$err, "tavrin_compile_error")
  expect_identical(wrong$printed, character(0))
  msg <- conditionMessage(wrong$err)
  expect_match(msg, "wrong.cpp did not compile:\nerror: no matching function for call to .M::log_density")
  expect_match(msg, "\n  line 7: note: candidate: .void M::log_density")
  expect_match(msg, "candidate expects 3 arguments, 4 provided")
  expect_true(file.exists(wrong$err$log))
  expect_match(msg, paste0("The compiler's full messages are in ", wrong$err$log), fixed = TRUE)
  expect_gt(length(grep("error:", readLines(wrong$err$log))), 1)
  expect_lt(length(strsplit(msg, "\n")[[1]]), 12)

  unnamed <- compile(model_file("unnamed.cpp", last = ""))
  expect_match(conditionMessage(unnamed$err),
               "unnamed.cpp did not compile:\nit names no model class: add TAVRIN_MODEL(YourClass) at the end of the file",
               fixed = TRUE)
  expect_identical(unnamed$printed, character(0))
})
