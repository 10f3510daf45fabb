# Developer entry points. Everything the package needs is installed into a
# project library under build/, from R's configured repositories.
R ?= R
RSCRIPT ?= Rscript
export R_LIBS := $(CURDIR)/build/lib$(if $(R_LIBS),:$(R_LIBS))

DATA ?=
GROUP ?=
# `make test FILE=workers` (or FILE=tests/testthat/test-workers.R) runs one
# test file against the installed package.
FILE ?=
# the R processes of `make check-fast`: one per core
JOBS ?= $(shell tools/cores.sh)

# The source package, built once from the current contents of the files git
# tracks that go into it (not bench/, tools/, ...: see .Rbuildignore) and
# shared by the check and every differently compiled test build. Their list
# is kept in build/package-files, rewritten only when a file is added or
# removed, which the files' own dates do not tell.
VERSION := $(shell sed -n 's/^Version: *//p' DESCRIPTION)
TARBALL := build/KaVRO_$(VERSION).tar.gz
FILE_LIST := build/package-files
$(shell tools/package-files.sh $(FILE_LIST))
SOURCES := $(wildcard $(shell cat $(FILE_LIST) 2>/dev/null))

.PHONY: deps install docs demo tarball test check-fast bench-smoke site site-check \
  sanitize valgrind bench cross-arch clean

# Each is done again only when what it depends on changed: the packages the
# build needs when the files that name them did, and the package when one of
# its files did (its tests are read from here, not from the installed copy),
# so that `make test FILE=name` on an unchanged tree runs the tests alone.
DEPS_STAMP := build/deps.stamp
INSTALLED := build/lib/KaVRO/DESCRIPTION

deps: $(DEPS_STAMP)

$(DEPS_STAMP): DESCRIPTION tools/install-deps.R tools/install-system-deps.sh
	@mkdir -p build/lib
	@tools/install-system-deps.sh
	@$(RSCRIPT) tools/install-deps.R
	@touch $@

install: $(INSTALLED)

# R CMD INSTALL writes the installed DESCRIPTION anew, and leaves the
# previous installation (and its date) in place when it fails.
$(INSTALLED): $(DEPS_STAMP) $(filter-out tests/%,$(SOURCES)) $(FILE_LIST)
	@$(R) CMD INSTALL --no-test-load --library=build/lib . >build/install.log 2>&1 || \
	  { cat build/install.log; exit 1; }
	@touch $@

# The help pages and NAMESPACE from the roxygen2 comments, README.md from
# README.Rmd; `make test` fails when the committed ones are not what this
# generates.
docs: install
	@$(RSCRIPT) tools/docs.R

# Plots go to build/demo; DATA=file.csv GROUP=column runs on other data.
demo: install
	@$(RSCRIPT) inst/scripts/kavro_demo.R --out=build/demo --data="$(DATA)" \
	  --group="$(GROUP)"

# Built from a copy of those files alone, so that nothing else in the
# working tree (build/ itself, a stray plot) is copied or packed; building
# the vignette installs the package once, into a library of R CMD build's.
$(TARBALL): $(SOURCES) $(FILE_LIST)
	@rm -rf build/source && mkdir -p build/source/KaVRO
	@tar -cf - $(SOURCES) | tar -xf - -C build/source/KaVRO
	@cd build && $(R) CMD build --no-manual source/KaVRO >build.log 2>&1 || \
	  { cat build.log; exit 1; }

tarball: $(TARBALL)

# The whole run: R CMD check --as-cran, the builds of other compiler flags,
# the help pages and README as generated, and every benchmark at tiny sizes.
ifeq ($(FILE),)
test: deps $(TARBALL)
	@tools/run-tests.sh $(TARBALL)
else
TEST_NAME := $(patsubst test-%,%,$(basename $(notdir $(FILE))))
# its totals alone, not those of the files run before it
test: install
	@rm -rf build/file && KAVRO_TOTALS_DIR=build/file $(RSCRIPT) tools/suite.R run $(TEST_NAME) \
	  '^$(TEST_NAME)$$' && KAVRO_TOTALS_DIR=build/file $(RSCRIPT) tools/suite.R sum
endif

# The fast loop: every test file against the installed package, in JOBS
# processes, without the check or the other builds (well under a minute).
check-fast: install
	@tools/run-files.sh fast $(JOBS); \
	  KAVRO_TOTALS_DIR=build/files/fast $(RSCRIPT) tools/suite.R sum

# Every benchmark once at tiny sizes against the installed package, as
# `make test` runs them.
bench-smoke: install
	@KAVRO_TOTALS_DIR=build/bench-smoke-totals tools/bench-smoke.sh && \
	  KAVRO_TOTALS_DIR=build/bench-smoke-totals $(RSCRIPT) tools/suite.R sum

# The pkgdown site (reference, articles, NEWS) of the installed package,
# into build/site (see _pkgdown.yml and tools/site.R), with Debian's
# pkgdown; offline, pkgdown does not ask CRAN for a link to the package.
# Every script and stylesheet the pages load is the site's own copy
# (pkgdown/templates/head.html, pkgdown/assets, tools/site-assets.sh), so
# that outline, search, copy buttons and formulas work wherever the site is
# put, offline too.
site: install
	@tools/install-system-deps.sh pkgdown
	@$(RSCRIPT) tools/site.R
	@tools/site-assets.sh build/site

# Fails when a built page loads a script or stylesheet from elsewhere, or,
# rendered by headless Chromium, still shows TeX.
site-check: site
	@$(RSCRIPT) tools/site-check.R build/site

# The test suite against a build instrumented with AddressSanitizer,
# LeakSanitizer and UndefinedBehaviorSanitizer (installing their runtime when
# the machine lacks it), and under valgrind; each records its totals in
# build/totals.* beside those of `make test`; `tools/suite.R sum` adds them up.
sanitize: deps $(TARBALL)
	@tools/sanitize.sh $(TARBALL)

valgrind: deps $(TARBALL)
	@tools/valgrind.sh $(TARBALL)

# Benchmarks print figures; they assert nothing. vegan, where it can be
# installed, is the peer they compare against (and CORElearn's ReliefF that
# of bench-weights.R).
# The scripts whose time goes into matrix products run twice: with R's own
# BLAS, then with Debian's single-threaded OpenBLAS preloaded for that one
# process (fetched into build/openblas; the machine's BLAS is left alone).
BLAS_BENCH := bench-permutation-test bench-distance bench-dispersion \
  bench-posthoc bench-workers bench-designs
bench: install
	@$(RSCRIPT) tools/install-deps.R vegan CORElearn
	@openblas=$$(tools/openblas.sh); \
	for script in bench/*.R; do \
	  name=$$(basename "$$script" .R); \
	  case $$name in timing|enumeration) continue;; esac; \
	  echo "== $$name, R's BLAS"; $(RSCRIPT) "$$script" || exit 1; \
	  case " $(BLAS_BENCH) " in *" $$name "*) \
	    if [ -n "$$openblas" ]; then \
	      echo "== $$name, OpenBLAS (serial) preloaded"; \
	      LD_PRELOAD="$$openblas" $(RSCRIPT) "$$script" || exit 1; \
	    else echo "== $$name: OpenBLAS could not be fetched"; fi;; \
	  esac; \
	done

# The numeric core built for this CPU and for 64-bit ARM (run under qemu)
# must give the bits of a build with contraction off on the command line.
cross-arch:
	@command -v aarch64-linux-gnu-g++ >/dev/null && command -v qemu-aarch64 >/dev/null || \
	  { echo "needs Debian's g++-aarch64-linux-gnu and qemu-user"; exit 1; }
	@tools/cross-arch/run.sh

clean:
	rm -rf build src/*.o src/*.so
