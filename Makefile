# The two commands of the README: `make demo` and `make check`.  Both install
# what is missing first (tools/install-deps).

# Everything the make targets and tools/ build goes to out/; build/ is left
# to R CMD build, which keeps the vignette index there in the tarball.
BUILD   := out
RLIB    := $(abspath $(BUILD)/Rlib)
JOBS    ?= $(shell nproc)
RSCRIPT := R_LIBS=$(RLIB) Rscript

FUZZ_SECONDS ?= 300

# The fuzz run of make check: each target for this long, two at a time on
# two cores, so some 2 minutes 10 s with the build.  It starts from the
# committed seed corpus, which keeps the inputs that long runs found
# (regression-*), so a fault that took them minutes comes back in its first
# second; the seconds after that look for new ones near the corpus.
CHECK_FUZZ_SECONDS ?= 40

.PHONY: all deps install demo check check-cpp check-r check-package \
        check-sanitizers check-fuzz check-valgrind fuzz bench \
        check-client install-client coverage check-slurm

all: install

deps:
	@tools/install-deps

# The install of the README: R CMD build, which builds the vignette (some
# 35 s, most of it the vignette's own computations), then R CMD INSTALL of
# the tarball (4 s), which installs the vignette with the package.  The
# tarball is made again only when what it installs has changed, so that an
# install after an edit of the tests, or none, costs the 4 s alone.
VERSION     := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL     := $(BUILD)/tarball/tavrin_$(VERSION).tar.gz
PKG_SOURCES := DESCRIPTION NAMESPACE NEWS.md .Rbuildignore $(wildcard vignettes/*.Rmd) \
               $(shell find R src inst man demo -type f ! -name '*.o' ! -name '*.so')

$(TARBALL): $(PKG_SOURCES) | deps
	@rm -rf $(@D) && mkdir -p $(@D)
	@cd $(@D) && R CMD build $(CURDIR) >build.log 2>&1 || { cat build.log; exit 1; }

install: deps $(TARBALL)
	@mkdir -p $(RLIB)
	@R CMD INSTALL --no-multiarch --library=$(RLIB) $(TARBALL) >$(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }

# The particle-filter demo; its plot goes to out/nile.png.
demo: install
	@TAVRIN_DEMO_PNG=$(abspath $(BUILD))/nile.png $(RSCRIPT) -e 'demo("nile", package = "tavrin", ask = FALSE, echo = FALSE)'

check: check-package check-sanitizers check-fuzz check-valgrind check-cpp check-r check-client check-slurm

# C++ unit tests against the recording host stand-in, and the export set of
# tavrin.so built against R.
check-cpp: deps
	@cmake -S . -B $(BUILD)/cpp -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD)/cpp -j $(JOBS) >/dev/null
	@cd $(BUILD)/cpp && ctest -j $(JOBS) --output-on-failure

# The R tests in a real R process against the installed package, with R
# checking that no .C call writes past the vectors it was given.
check-r: install
	@$(RSCRIPT) -e 'options(CBoundsCheck = TRUE); testthat::test_dir("tests/testthat", package = "tavrin", load_package = "installed", stop_on_failure = TRUE)'

# The tests of runs as the jobs of a scheduler (tests/testthat/test-slurm.R,
# some 2 minutes) on a one-node Slurm cluster on loopback, which
# tools/slurm-cluster starts as root with everything it writes in
# out/slurm, and stops by the PIDs of its daemons, also when a test fails.
# The node offers SLURM_CPUS cores whatever the machine has, so that the
# tests' few short jobs all run at once; where the cluster cannot start (not
# root, no Slurm) the tests say so and skip.
SLURM_CPUS ?= 8

check-slurm: install
	@TAVRIN_SLURM_CPUS=$(SLURM_CPUS) tools/slurm-cluster run $(BUILD)/slurm env R_LIBS=$(RLIB) Rscript -e 'testthat::test_dir("tests/testthat", filter = "slurm", package = "tavrin", load_package = "installed", stop_on_failure = TRUE)'

# The client package of tests/client (a C++ particle filter that calls tavrin
# through tavrin_api.h), built and installed against the tavrin just
# installed, then its tests; test-readme.R also compiles the README's
# example, inst/examples/filter_step.cpp, with Rcpp::sourceCpp().
CLIENT_BUILD := $(BUILD)/client

install-client: install
	@rm -rf $(CLIENT_BUILD) && mkdir -p $(CLIENT_BUILD)
	@cd $(CLIENT_BUILD) && R CMD build --no-manual $(CURDIR)/tests/client >build.log 2>&1 || { cat build.log; exit 1; }
	@cd $(CLIENT_BUILD) && R_LIBS=$(RLIB) R CMD INSTALL --no-multiarch --library=$(RLIB) tavrinpf_*.tar.gz >install.log 2>&1 || { cat install.log; exit 1; }

check-client: install-client
	@$(RSCRIPT) -e 'testthat::test_dir("tests/client/tests/testthat", package = "tavrinpf", load_package = "installed", stop_on_failure = TRUE)'

# The share of the library's lines that the R tests run (covr, from a
# coverage build of the package); the figure of the README.
coverage: deps
	@R_LIBS=$(RLIB) Rscript -e 'cv <- covr::package_coverage(".", type = "tests", quiet = TRUE); print(cv)'

# The C++ unit tests and the R tests against the library built with clang's
# address and undefined-behaviour sanitizers; no report.
check-sanitizers: deps
	@JOBS=$(JOBS) tools/check-sanitizers

# Every libFuzzer target for CHECK_FUZZ_SECONDS (make fuzz: FUZZ_SECONDS
# each); no report.
check-fuzz: deps
	@JOBS=$(JOBS) tools/check-fuzz $(CHECK_FUZZ_SECONDS)

fuzz: deps
	@JOBS=$(JOBS) tools/check-fuzz $(FUZZ_SECONDS)

# The R tests under valgrind against a plain -O0 -g build; no error.
check-valgrind: deps
	@tools/check-valgrind

# The performance table of the README (a few minutes): the Google Benchmark
# binary (each method beside the running-sum floor, from an embedded R), then
# bench/bench.R (resample() against sample.int and the findInterval idiom),
# then a call through tavrin_api.h against a direct call (bench_api.cpp) and
# the client's C++ particle filter against its R twin (bench_client.R), then
# particle_filter() against a loop by hand (filter.R), runs on multisession
# workers against a bare future_lapply() (runs.R), what the filter's history
# and paths cost (history.R), a pmmh() iteration against a
# particle_filter() call (pmmh.R), an IF2 iteration of mif() against one
# (mif.R), the filter of a C++ model with threads = 1 against threads = 2
# (threads.R; TAVRIN_BENCH_THREADS=8 for 8), the filter's pool against
# TBB and OpenMP on the same per-time work (pool.R), and the C++ model of
# cpp_model() against the client's C++ filter, its R twin, in pmmh() and in
# peak memory (cpp_model.R).
BENCH_BUILD ?= $(BUILD)/bench

bench: install install-client
	@tools/install-deps bench
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_BENCH=ON >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target tavrin_bench >/dev/null
	@$(BENCH_BUILD)/tavrin_bench
	@$(RSCRIPT) bench/bench.R
	@$(RSCRIPT) bench/calls.R
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target tavrin_bench_api >/dev/null
	@R_LIBS=$(RLIB) $(BENCH_BUILD)/tavrin_bench_api
	@$(RSCRIPT) bench/bench_client.R
	@$(RSCRIPT) bench/filter.R
	@$(RSCRIPT) bench/versions.R
	@$(RSCRIPT) bench/runs.R
	@$(RSCRIPT) bench/pmmh.R
	@$(RSCRIPT) bench/mif.R
	@$(RSCRIPT) bench/mif_cpp.R
	@$(RSCRIPT) bench/pgibbs.R
	@$(RSCRIPT) bench/kalman.R
	@$(RSCRIPT) bench/threads.R
	@$(RSCRIPT) bench/pool.R
	@$(RSCRIPT) bench/history.R
	@$(RSCRIPT) bench/cpp_model.R

# The README's install, R CMD build and R CMD INSTALL of the tarball, into a
# library of its own, which must give vignette("tavrin"); then R CMD check
# --as-cran on the tarball: no ERROR, no WARNING, no NOTE but the one about
# the registration of native routines.
check-package: deps
	@tools/r-check
