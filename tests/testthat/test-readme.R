# What the README and the help pages show is what the code gives today: the
# README's R blocks, run as a reader runs them, print the lines the README
# shows after them (`#>`); the output the README shows of the demos is what
# they print, but for their timings; its command of R CMD check is the one
# tools/r-check runs; and the help's examples run without a warning and
# say what they print.
#
# The README is not in the installed package: these tests read it from the
# sources around tests/testthat, as make check-r runs them, and skip
# elsewhere (R CMD check runs the tests from a copy of the tests alone).

root <- normalizePath(test_path("..", ".."), mustWork = FALSE)
readme <- file.path(root, "README.md")
from_sources <- file.exists(readme) && file.exists(file.path(root, "DESCRIPTION")) &&
  identical(read.dcf(file.path(root, "DESCRIPTION"), "Package")[[1]], "tavrin")
skip_without_readme <- function() skip_if_not(from_sources, "README.md not found: not run from the tavrin sources")

# The fenced blocks of the README, each with its language ("" for a plain
# block), its lines and the line it starts on.
readme_blocks <- function(lines) {
  fences <- grep("^```", lines)
  opens <- fences[c(TRUE, FALSE)]
  closes <- fences[c(FALSE, TRUE)]
  stopifnot(length(opens) == length(closes))
  Map(function(open, close) list(lang = sub("^```", "", lines[open]), at = open,
                                 lines = lines[seq_len(close - open - 1L) + open]),
      opens, closes)
}

# Runs an R block's code in env, as the console runs it, and gives the pairs
# to compare: what each line that ends an expression printed, and the `#>`
# lines the block shows after it (before the next expression).  Lines that
# show nothing after them are not compared.
run_block <- function(block, env) {
  code <- block$lines
  shown <- startsWith(code, "#>")
  exprs <- parse(text = ifelse(shown, "", code), keep.source = TRUE)
  ends <- vapply(attr(exprs, "srcref"), function(r) r[[3]], integer(1))
  starts <- c(vapply(attr(exprs, "srcref"), function(r) r[[1]], integer(1)), length(code) + 1L)
  pairs <- list()
  for (end in unique(ends)) {
    printed <- utils::capture.output(for (e in exprs[ends == end]) {
      v <- withVisible(eval(e, env))
      if (v$visible) print(v$value)
    })
    following <- seq(end + 1L, length.out = max(0L, min(starts[starts > end]) - end - 1L))
    want <- sub("^#> ?", "", code[following][shown[following]])
    if (length(want))
      pairs[[length(pairs) + 1L]] <- list(line = block$at + end, got = printed, want = want)
  }
  pairs
}

# A block continues the one before it when its first line says so.
continues <- function(block) grepl("^# continues the block above", block$lines[[1]])

# Blocks that take more than a few seconds; skipped under TAVRIN_TEST_LIGHT.
heavy <- function(block) any(grepl("pmmh(", block$lines, fixed = TRUE))

test_that("the README's R blocks print what the README shows", {
  skip_without_readme()
  blocks <- Filter(function(b) b$lang == "r", readme_blocks(readLines(readme, encoding = "UTF-8")))
  # The block that compiles inst/examples/filter_step.cpp runs in the tests of
  # tests/client, which build the Rcpp package it needs.
  blocks <- Filter(function(b) !any(grepl("Rcpp::sourceCpp", b$lines, fixed = TRUE)), blocks)
  # The block that sets a Slurm plan needs a cluster: test-slurm.R runs on
  # one, under make check-slurm, with the same template.
  blocks <- Filter(function(b) !any(grepl("batchtools_slurm", b$lines, fixed = TRUE)), blocks)
  expect_gte(length(blocks), 5)
  expect_false(continues(blocks[[1]]))
  op <- options(width = 80, digits = 7)
  on.exit(options(op), add = TRUE)
  kinds <- RNGkind("default", "default", "default")  # a reader's session's generators
  on.exit(RNGkind(kinds[[1]], kinds[[2]], kinds[[3]]), add = TRUE)
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  on.exit({ grDevices::dev.off(); unlink(png_file) }, add = TRUE)
  compared <- 0L
  env <- NULL
  for (block in blocks) {
    if (!continues(block)) env <- new.env(parent = as.environment("package:tavrin"))
    if (heavy(block) && light) {
      env <- NULL  # a block that continues this one cannot run either
      next
    }
    if (is.null(env)) next
    for (pair in run_block(block, env)) {
      expect_identical(pair$got, pair$want, label = sprintf("README.md line %d prints", pair$line))
      compared <- compared + 1L
    }
  }
  expect_gte(compared, 5)
})

# What varies from one run of a demo to the next: its times and the path of
# its plot.  Masked alike in what the README shows and what the demo prints.
mask_timings <- function(lines) {
  methods <- paste(tavrin::resample_methods, collapse = "|")
  lines <- sub(sprintf("^((%s) .*[^ ]) +[0-9.]+$", methods), "\\1 <seconds a run>", lines)
  lines <- sub("^Plot: .*", "Plot: <file>", lines)
  sub("^(effective draws .*: ).*", "\\1<per second>", lines)
}

test_that("the README shows what the demos print, but for their times", {
  skip_without_readme()
  skip_if(light, "the demos at full size: some 50 s")
  lines <- readLines(readme, encoding = "UTF-8")
  plain <- Filter(function(b) b$lang == "", readme_blocks(lines))
  kinds <- RNGkind("default", "default", "default")
  on.exit(RNGkind(kinds[[1]], kinds[[2]], kinds[[3]]), add = TRUE)
  for (name in c("nile", "nile_pmmh", "nile_mif")) {
    # The demo at its own size, its plot to a file of the test's.
    png_file <- tempfile(fileext = ".png")
    env <- new.env()
    out <- with_envvars(c(TAVRIN_DEMO_PNG = png_file, TAVRIN_DEMO_MIF_PNG = png_file, TAVRIN_DEMO_N = NA,
                          TAVRIN_DEMO_RUNS = NA, TAVRIN_DEMO_ITERATIONS = NA),
                        utils::capture.output(sys.source(system.file("demo", paste0(name, ".R"), package = "tavrin"),
                                                         envir = env)))
    unlink(png_file)
    shown <- Filter(function(b) identical(b$lines[[1]], out[[1]]), plain)
    expect_length(shown, 1)
    if (length(shown) == 1L)
      expect_identical(mask_timings(shown[[1]]$lines), mask_timings(out), label = sprintf("demo(\"%s\") as README.md shows it", name))
    if (name == "nile") {
      # "Every method is within 1.3 standard errors of the exact value."
      within <- as.numeric(regmatches(lines, regexpr("(?<=Every method is within )[0-9.]+(?= standard errors)", lines, perl = TRUE)))
      expect_length(within, 1)
      z <- vapply(env$rows, `[[`, numeric(1), "z")
      expect_lt(max(abs(z)), within)
    }
  }
})

test_that("the README's command of R CMD check is the one tools/r-check runs", {
  skip_without_readme()
  check <- file.path(root, "tools", "r-check")
  skip_if_not(file.exists(check), "tools/r-check not found")
  # The settings and options of a command: its VAR=value words and --options.
  settings <- function(line) {
    words <- strsplit(trimws(line), " +")[[1]]
    sort(words[grepl("^_R_[A-Z_]+=", words) | startsWith(words, "--")])
  }
  # The commands of some shell lines, a line ending in a backslash joined to
  # the next, that run R CMD check.
  check_commands <- function(lines) {
    commands <- strsplit(gsub("\\\\\n *", " ", paste(lines, collapse = "\n")), "\n")[[1]]
    grep("^ *(_R_[A-Z_]+=[^ ]+ +)*R CMD check --as-cran", commands, value = TRUE)
  }
  sh <- Filter(function(b) b$lang == "sh", readme_blocks(readLines(readme, encoding = "UTF-8")))
  shown <- unlist(lapply(sh, function(b) check_commands(b$lines)))
  expect_length(shown, 1)
  ran <- check_commands(readLines(check))
  expect_length(ran, 1)
  expect_identical(settings(shown), settings(ran))
})

test_that("the help's examples run without a warning, and say what they print", {
  skip_if(light, "every example: some seconds")
  db <- tools::Rd_db("tavrin")
  op <- options(width = 80, digits = 7)
  on.exit(options(op), add = TRUE)
  kinds <- RNGkind("default", "default", "default")  # a reader's session's generators
  on.exit(RNGkind(kinds[[1]], kinds[[2]], kinds[[3]]), add = TRUE)
  png_file <- tempfile(fileext = ".png")
  grDevices::png(png_file)
  on.exit({ grDevices::dev.off(); unlink(png_file) }, add = TRUE)
  printed <- list()
  for (page in names(db)) {
    code <- tempfile(fileext = ".R")
    tools::Rd2ex(db[[page]], code)
    if (!file.exists(code)) next
    warnings <- character()
    printed[[page]] <- withCallingHandlers(
      utils::capture.output(source(code, local = new.env(parent = as.environment("package:tavrin")), print.eval = TRUE)),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      })
    expect_identical(warnings, character(), label = sprintf("the warnings of the examples of %s", page))
    unlink(code)
  }
  expect_true(all(c("particle_filter.Rd", "pmmh.Rd") %in% names(printed)))
  # ?pmmh: "the sd of loglik at a central point, here 1.269 from 20 runs".
  code <- tempfile(fileext = ".R")
  tools::Rd2ex(db[["pmmh.Rd"]], code)
  said <- regmatches(readLines(code), regexec("sd of loglik at a central point, here ([0-9.]+) from ([0-9]+) runs", readLines(code)))
  said <- said[lengths(said) == 3L]
  expect_length(said, 1)
  expect_match(printed[["pmmh.Rd"]], sprintf("^%s runs of a particle filter$", said[[1]][[3]]), all = FALSE)
  expect_match(printed[["pmmh.Rd"]], sprintf("^loglik over the runs: mean [-0-9.]+, sd %s,", said[[1]][[2]]), all = FALSE)
  unlink(code)
})
