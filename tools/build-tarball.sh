#!/usr/bin/env bash
# Builds the source package from the work tree into build/, where the check
# and every differently compiled test build take it from.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
R CMD build --no-manual --no-build-vignettes . >build/build.log 2>&1 ||
  { cat build/build.log; exit 1; }
tarball=$(ls -t KaVRO_*.tar.gz | head -n 1)
mv "$tarball" build/
