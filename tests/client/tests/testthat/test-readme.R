# The example of the README's C++ section, as a user would take it: the
# README shows inst/examples/filter_step.cpp byte for byte, and the file
# installed with tavrin compiles with Rcpp::sourceCpp() and draws, through
# tavrin_api.h, what tavrin's R functions draw from the same seed.
# These tests read the tavrin sources around the client (tests/client), so
# they run from that tree, as make check-client runs them.

root <- normalizePath(test_path("..", "..", "..", ".."), mustWork = FALSE)
readme <- file.path(root, "README.md")
example <- file.path(root, "inst", "examples", "filter_step.cpp")

# The lines inside the first fenced block of language `lang` that follows
# the first line of `lines` naming `marker`.
readme_block <- function(lines, marker, lang) {
  at <- grep(marker, lines, fixed = TRUE)[1]
  if (is.na(at)) stop("README.md does not name ", marker)
  open <- at + match(paste0("```", lang), lines[-seq_len(at)])
  close <- open + match("```", lines[-seq_len(open)])
  if (is.na(open) || is.na(close)) stop("no ```", lang, " block after ", marker)
  lines[(open + 1L):(close - 1L)]
}

test_that("the README shows the example file byte for byte, and its method codes are resample_methods", {
  expect_true(file.exists(readme), label = paste(readme, "exists (tests run from the tavrin sources)"))
  lines <- readLines(readme, encoding = "UTF-8")
  block <- readme_block(lines, "`inst/examples/filter_step.cpp`", "cpp")
  file_bytes <- readBin(example, "raw", file.size(example))
  expect_identical(charToRaw(paste0(block, "\n", collapse = "")), file_bytes)

  # The rows of the table of codes: | 3 | `systematic` |
  section <- lines[grep("^## From C or C\\+\\+", lines):length(lines)]
  rows <- regmatches(section, regexec("^\\| ([0-9]+) \\| `([a-z-]+)` \\|$", section))
  rows <- do.call(rbind, rows[lengths(rows) == 3L])
  expect_identical(as.integer(rows[, 2]), seq_along(tavrin::resample_methods))
  expect_identical(rows[, 3], tavrin::resample_methods)
})

cpp <- system.file("examples", "filter_step.cpp", package = "tavrin")
build <- new.env()
Rcpp::sourceCpp(cpp, env = build, cacheDir = file.path(tempdir(), "filter_step"))

# The step written with tavrin's R functions, drawing in the same order:
# the moves, then the resampling when the ESS is below N / 2.
filter_step_r <- function(x, lw, y, method) {
  moved <- x + rnorm(length(x))
  lw <- lw + dnorm(y, moved, 1, log = TRUE)
  e <- tavrin::ess(lw, log = TRUE)
  ids <- integer(0)
  if (e < length(x) / 2) {
    ids <- tavrin::resample(lw, method = tavrin::resample_methods[[method]], log = TRUE)
    moved <- moved[ids]
  }
  list(x = moved, ess = e, ids = ids)
}

test_that("the example compiles against the installed tavrin and draws what resample() draws", {
  set.seed(11)
  x <- rnorm(500)
  lw <- rnorm(500, sd = 0.3)
  lw_before <- lw + 0                          # a copy, not the same vector
  for (method in seq_along(tavrin::resample_methods)) {
    for (y in c(3, 0)) {                       # 3: a low ESS, resampled; 0: kept
      label <- paste(tavrin::resample_methods[[method]], "y =", y)
      set.seed(method)
      got <- build$filter_step(x, lw, y, method)
      after_cpp <- runif(1)
      set.seed(method)
      want <- filter_step_r(x, lw, y, method)
      expect_identical(got, want, label = label)
      expect_identical(after_cpp, runif(1), label = paste(label, "stream"))
      expect_identical(length(got$ids), if (y == 3) 500L else 0L, label = label)
    }
  }
  expect_identical(lw, lw_before)              # the weights were rewritten in a clone
})

test_that("the example stops on what tavrin's routines leave unchecked", {
  x <- c(0.1, -0.4, 0.8)
  cases <- list(
    list(lw = c(0, 0, 0), method = 7L, error = "method is a code from 1 to 6"),
    list(lw = c(0, 0, 0), method = 0L, error = "method is a code from 1 to 6"),
    list(lw = c(0, 0), method = 3L, error = "x and lw differ in length"),
    list(lw = c(0, NaN, 0), method = 3L, error = "NaN or \\+Inf, or none is finite"),
    list(lw = rep(-Inf, 3), method = 3L, error = "NaN or \\+Inf, or none is finite"))
  for (case in cases)
    expect_error(build$filter_step(x, case$lw, 0.5, case$method), case$error,
                 label = paste(deparse(case$lw), case$method))
})

test_that("the README's R lines run as shown and give TRUE", {
  code <- readme_block(readLines(readme, encoding = "UTF-8"), "`inst/examples/filter_step.cpp`", "r")
  expect_true(eval(parse(text = code), new.env()))
})
