# Developer entry points. Everything the package needs is installed into a
# project library under build/, from R's configured repositories.
R ?= R
RSCRIPT ?= Rscript
export R_LIBS := $(CURDIR)/build/lib$(if $(R_LIBS),:$(R_LIBS))

DATA ?=
GROUP ?=

.PHONY: deps install demo test bench clean

deps:
	@mkdir -p build/lib
	@$(RSCRIPT) tools/install-deps.R

install: deps
	@$(R) CMD INSTALL --no-test-load --library=build/lib . >build/install.log 2>&1 || \
	  { cat build/install.log; exit 1; }

# Plots go to build/demo; DATA=file.csv GROUP=column runs on other data.
demo: install
	@$(RSCRIPT) inst/scripts/kavro_demo.R --out=build/demo --data="$(DATA)" \
	  --group="$(GROUP)"

test: deps
	@tools/run-tests.sh

# Benchmarks print figures; they assert nothing. vegan, where it can be
# installed, is the peer they compare against.
bench: install
	@$(RSCRIPT) tools/install-deps.R vegan
	@for script in bench/*.R; do $(RSCRIPT) "$$script" || exit 1; done

clean:
	rm -rf build src/*.o src/*.so
