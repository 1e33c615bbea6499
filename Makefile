# The two commands of the README: `make demo` and `make check`.  Both install
# what is missing first (tools/install-deps).

BUILD   := build
RLIB    := $(abspath $(BUILD)/Rlib)
JOBS    ?= $(shell nproc)
RSCRIPT := R_LIBS=$(RLIB) Rscript

.PHONY: all deps install demo check check-cpp check-r check-package

all: install

deps:
	@tools/install-deps

install: deps
	@mkdir -p $(RLIB)
	@R CMD INSTALL --no-multiarch --library=$(RLIB) . >$(BUILD)/install.log 2>&1 || { cat $(BUILD)/install.log; exit 1; }

demo: install
	@$(RSCRIPT) -e 'demo("nile", package = "tavrin", ask = FALSE, echo = FALSE)'

check: check-package check-cpp check-r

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

# R CMD build and R CMD check on the tarball: no ERROR, no WARNING.
check-package: deps
	@tools/r-check
