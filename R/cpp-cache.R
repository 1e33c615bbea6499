# The compile cache of cpp_model(): each model is built once, in a folder of
# its own under <cache>/builds, and loaded from there by any process.
#
# A build's folder is named by its key, "<base>_<deps>". base is the md5 of
# what is known before compiling: the model file, tavrin's headers, the glue
# and the toolchain (R, its Makeconf, the user's Makevars, the compiler's
# version). deps is the md5 of every file the compiler read (its own -MMD
# list: the headers the model includes, Rcpp's, dqrng's, tavrin's) with their
# md5s, which the folder keeps in deps.rds; a build is current while those
# files are unchanged, so an edit of a header the model includes gives a new
# build.
#
# A model is compiled in a temporary folder beside the builds, renamed into
# place once complete: rename() of a folder is atomic, so another process sees
# a build whole or not at all; of processes compiling one model at once the
# first rename wins and the others take its build. Nothing is rewritten in
# place and nothing is written to load a build, so a warm cache can be shared
# by any number of processes and can be read-only.

# The compiled parts of the model in `file` (a full path), as R functions
# (those of glue_parts, with the key), built or found in the cache `dir` and
# kept for the session by their key. include: tavrin's headers.
compiled_model <- function(file, dir = cache_dir(), include = tavrin_include()) {
  check_cache_paths(file, dir)
  base <- build_base(file, include)
  build <- find_build(dir, base)
  if (is.null(build)) build <- make_build(file, dir, base, include)
  key <- basename(build)
  if (is.null(compiled[[key]])) assign(key, load_build(file, build, key), envir = compiled)
  compiled[[key]]
}
compiled <- new.env(parent = emptyenv())

cache_dir <- function() getOption("tavrin.cache", tools::R_user_dir("tavrin", "cache"))

tavrin_include <- function() system.file("include", package = "tavrin")

# The paths that cannot be used, each named in its error: a folder given as
# the file, a file path that a C++ #include cannot hold, a cache that is a
# file.
check_cache_paths <- function(file, dir) {
  if (dir.exists(file)) fail("cpp_model(): '%s' is a folder; give the path of a C++ file", file)
  if (grepl("[\"\n\r]", file))
    fail("cpp_model(): the path '%s' holds a \" or a line break, which a C++ #include cannot hold; move or rename the file",
         file)
  if (file.exists(dir) && !dir.exists(dir))
    fail("cpp_model(): the compile cache '%s' is a file, not a folder; remove it, or set options(tavrin.cache =) to a folder",
         dir)
}

# The md5 of a text, as the md5 of a file holding it (tools::md5sum() reads
# files only).
md5_text <- function(text) {
  path <- tempfile()
  on.exit(unlink(path))
  writeLines(text, path)
  unname(tools::md5sum(path))
}

# The key of everything a build depends on that is known before compiling.
build_base <- function(file, include) {
  headers <- sort(list.files(include, full.names = TRUE), method = "radix")  # in one order in every locale
  md5_text(c(unname(tools::md5sum(c(file, headers))), glue_source(file), toolchain()))
}

# What compiles a model, once a session: R's version and make settings, the
# user's and the site's Makevars, and the compiler's own version, which
# changes with no setting when the compiler is upgraded.
toolchain <- function() {
  if (is.null(compiled$.toolchain)) {
    etc <- paste0(R.home("etc"), Sys.getenv("R_ARCH"))
    read <- function(path) if (nzchar(path) && file.exists(path)) readLines(path, warn = FALSE)
    makeconf <- read(file.path(etc, "Makeconf"))
    cxx <- strsplit(sub("^CXX17 *= *", "", grep("^CXX17 *=", makeconf, value = TRUE)[1L]), " ")[[1L]][1L]
    version <- if (!is.na(cxx) && nzchar(Sys.which(cxx)))
      suppressWarnings(tryCatch(system2(cxx, "--version", stdout = TRUE, stderr = TRUE), error = function(e) ""))
    user <- Sys.getenv("R_MAKEVARS_USER", path.expand("~/.R/Makevars"))
    assign(".toolchain", c(R.version.string, makeconf, read(user), read(file.path(etc, "Makevars.site")), version),
           envir = compiled)
  }
  compiled$.toolchain
}

# The folder of a current build of base in the cache, or NULL.
find_build <- function(dir, base) {
  builds <- list.files(file.path(dir, "builds"), pattern = paste0("^", base, "_[0-9a-f]{32}$"), full.names = TRUE)
  for (build in builds) if (build_current(build)) return(build)
  NULL
}

# Whether every file the compile of a build read is as it was.
build_current <- function(build) {
  deps <- tryCatch(readRDS(file.path(build, "deps.rds")), error = function(e) NULL)
  is.character(deps) && identical(unname(tools::md5sum(names(deps))), unname(deps))
}

# Compiles the model in a temporary folder of the cache and renames it into
# place; the folder of the build, or the compile error.
make_build <- function(file, dir, base, include) {
  builds <- file.path(dir, "builds")
  dir.create(builds, recursive = TRUE, showWarnings = FALSE)
  tmp <- tempfile(paste0(".tmp-", base, "-"), tmpdir = builds)
  if (!dir.create(tmp, showWarnings = FALSE))
    fail("cpp_model(): cannot write to the compile cache '%s' to compile %s; set options(tavrin.cache =) to a folder you can write",
         dir, basename(file))
  on.exit(unlink(tmp, recursive = TRUE), add = TRUE)
  writeLines(glue_source(file), file.path(tmp, "model.cpp"))
  dirs <- c(vapply(c("Rcpp", "dqrng", "BH"), function(pkg) system.file("include", package = pkg), ""), include)
  flags <- paste0("-I\"", dirs[nzchar(dirs)], "\"", collapse = " ")
  writeLines(c("CXX_STD = CXX17", paste("PKG_CPPFLAGS =", flags, "-MMD -MF model.d")), file.path(tmp, "Makevars"))
  so <- paste0("tavrin_", base, ".so")
  owd <- setwd(tmp)
  status <- tryCatch(system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "-o", so, "model.cpp"),
                             stdout = "build.log", stderr = "build.log"),
                     error = function(e) { cat(conditionMessage(e), file = "build.log"); 1L })
  setwd(owd)
  if (!identical(as.integer(status), 0L) || !file.exists(file.path(tmp, so))) compile_error(file, dir, base, tmp)
  unlink(file.path(tmp, c("model.o", "model.d.tmp")))
  deps <- setdiff(compiler_deps(file.path(tmp, "model.d")), "model.cpp")
  saveRDS(stats::setNames(unname(tools::md5sum(deps)), deps), file.path(tmp, "deps.rds"))
  build <- file.path(builds, paste0(base, "_", md5_text(paste(deps, tools::md5sum(deps)))))
  # A folder that another process renamed into place first is as good as
  # this one, which on.exit() removes.
  if (!suppressWarnings(file.rename(tmp, build)) && !build_current(build))
    fail("cpp_model(): cannot move the build of %s into the compile cache '%s'", basename(file), dir)
  build
}

# The files of a make rule written by the compiler's -MMD: the words after the
# target, a space in a name escaped as "\ ", lines continued by "\".
compiler_deps <- function(path) {
  rule <- paste(readLines(path, warn = FALSE), collapse = " ")
  rule <- gsub("\\\\ ", "\001", gsub("\\\\$|\\\\ *$", " ", gsub("\\\\\\s*(?= )", "", rule, perl = TRUE)))
  words <- strsplit(sub("^[^:]*: *", "", rule), "[ \t]+")[[1L]]
  unique(gsub("\001", " ", words[nzchar(words) & words != "\\"]))
}

# The R functions of a build's compiled parts, loaded without writing.
load_build <- function(file, build, key) {
  so <- list.files(build, pattern = "\\.so$", full.names = TRUE)
  loadNamespace("Rcpp")  # whose C routines the compiled code looks up when it is called
  dll <- tryCatch(dyn.load(so[1L], local = TRUE, now = TRUE), error = function(e)
    fail("cpp_model(): cannot load the build of %s in '%s': %s", basename(file), build, conditionMessage(e)))
  parts <- lapply(names(glue_parts), function(part) {
    f <- function() NULL
    args <- names(glue_parts[[part]]$types)
    formals(f) <- stats::setNames(lapply(args, function(a) if (a == "covariates") NULL else quote(expr = )), args)
    symbol <- getNativeSymbolInfo(paste0("tavrin_cpp_", part), dll)
    body(f) <- as.call(c(list(quote(.Call), symbol), lapply(args, as.name)))
    environment(f) <- baseenv()
    f
  })
  c(stats::setNames(parts, names(glue_parts)), key = key)
}

# The compiled parts: for each, its arguments (their C++ types) and the
# function of the header it calls, and whether it draws from R's generator,
# which its call then brackets with GetRNGstate()/PutRNGstate() (an
# Rcpp::RNGScope). The glue and the R functions are both made from it.
glue_parts <- local({
  part <- function(call, types, rng = TRUE) list(call = call, types = types, rng = rng)
  vec <- "Rcpp::NumericVector"
  mat <- "Rcpp::NumericMatrix"
  list(run = part("run_filter", c(theta = vec, y = mat, n = "int", method = "int", threshold = "double",
                                  history = "bool", threads = "int", covariates = "SEXP"), rng = FALSE),
       init = part("init_r", c(theta = vec, n = "int")),
       transition = part("transition_r", c(theta = vec, x = vec, t = "int")),
       log_density = part("log_density_r", c(theta = vec, y_t = vec, x = vec, t = "int")),
       log_transition = part("log_transition_r", c(theta = vec, x_next = vec, x = vec, t = "int")),
       observe = part("observe_r", c(theta = vec, x = vec, t = "int")),
       proposal = part("proposal_r", c(theta = vec, x = vec, y_t = vec, t = "int")),
       init_each = part("init_each_r", c(theta = mat, n = "int")),
       transition_each = part("transition_each_r", c(theta = mat, x = vec, t = "int")),
       log_density_each = part("log_density_each_r", c(theta = mat, y_t = vec, x = vec, t = "int")),
       mif = part("mif_r", c(z = "Rcpp::List", y = mat, method = "int", sd = vec, lower = vec, upper = vec,
                             first = "Rcpp::IntegerVector", later = "Rcpp::IntegerVector",
                             seed = "Rcpp::IntegerVector", threads = "int", covariates = "SEXP"), rng = FALSE),
       conditional = part("conditional_r", c(theta = vec, y = mat, n = "int", reference = vec, ancestors = "bool",
                                             threads = "int", covariates = "SEXP"), rng = FALSE),
       check = part("check_r", c(theta = vec), rng = FALSE))
})

# The C++ file that is compiled: the user's file (its full path) and an
# extern "C" function for each part, whose C++ exceptions become R errors
# (BEGIN_RCPP/END_RCPP) rather than crossing into R.
glue_source <- function(file) {
  fns <- vapply(names(glue_parts), function(name) {
    p <- glue_parts[[name]]
    types <- p$types
    args <- names(types)
    sprintf(paste("extern \"C\" SEXP tavrin_cpp_%s(%s) {", "BEGIN_RCPP", "%s",
                  "  return Rcpp::wrap(tavrin::%s<tavrin_model_class>(%s));", "END_RCPP", "}", sep = "\n"),
            name, paste("SEXP", args, collapse = ", "), if (p$rng) "  Rcpp::RNGScope rng_scope;" else "",
            p$call, paste0("Rcpp::as<", types, ">(", args, ")", collapse = ", "))
  }, "")
  c("#include <tavrin_model.h>", sprintf("#include \"%s\"", file), fns)
}

# The error of a file that did not compile, the compiler's full log kept in
# the cache's logs folder and named. The message gives its errors: those in
# the file as "line 12: error: ...", the others (in tavrin's header, where a
# class lacks a part or has one of another signature) by their message
# alone, followed by the compiler's notes and "required from" lines that
# point into the file, which say where the part is; each note once.
compile_error <- function(file, dir, base, tmp) {
  log <- readLines(file.path(tmp, "build.log"), warn = FALSE)
  kept <- keep_log(file, dir, base, file.path(tmp, "build.log"))
  said <- compiler_messages(log, file)
  if (any(grepl("'tavrin_model_class' was not declared|\u2018tavrin_model_class\u2019 was not declared", log)))
    said <- "it names no model class: add TAVRIN_MODEL(YourClass) at the end of the file, after the class"
  stop(tavrin_error(sprintf("cpp_model(): %s did not compile:\n%s\nThe compiler's full messages are in %s",
                            basename(file), paste(said, collapse = "\n"), kept),
                    class = "tavrin_compile_error", log = kept))
}

# The compiler's log of a failed build moved to <cache>/logs/<file>-<base>.log
# (renamed into place, so that processes failing at once each leave a whole
# log); its path.
keep_log <- function(file, dir, base, log) {
  logs <- file.path(dir, "logs")
  dir.create(logs, showWarnings = FALSE)
  kept <- file.path(logs, sprintf("%s-%s.log", sub("\\.[^.]*$", "", basename(file)), substr(base, 1L, 12L)))
  if (suppressWarnings(file.rename(log, kept))) kept else log
}

# The lines of a compiler's log worth reading in an R error (see
# compile_error()).
compiler_messages <- function(log, file) {
  own <- paste0("^", gsub("([.\\\\+*?^$()|{}\\[\\]])", "\\\\\\1", file), ":([0-9]+):([0-9]+:)? *")
  where <- "^.*?:[0-9]+:([0-9]+:)? *"
  errors <- grepl(paste0(where, "(fatal )?error:"), log, perl = TRUE)
  mine <- grepl(own, log)
  said <- ifelse(mine, sub(own, "line \\1: ", log), sub(where, "", log, perl = TRUE))
  said <- unique(ifelse(mine & !errors, paste0("  ", said), said)[errors | mine])
  if (!length(said)) return(utils::tail(log[nzchar(log)], 20L))  # no compiler error: make's or the linker's
  if (length(said) > 30L) said <- c(said[1:30], sprintf("... and %d lines more", length(said) - 30L))
  said
}
