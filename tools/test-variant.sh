#!/usr/bin/env bash
# Installs the built package under other compiler flags into a library of its
# own and runs the test suite against that build.
#   tools/test-variant.sh NAME 'CXXFLAGS' ['CPPFLAGS']
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1 cxxflags=$2 cppflags=${3:-}
dir=build/variant-$name
rm -rf "$dir" && mkdir -p "$dir/lib"
{
  echo "CXXFLAGS = $cxxflags"
  [ -z "$cppflags" ] || echo "CPPFLAGS += $cppflags"
} >"$dir/Makevars"
tarball=$(ls -t build/KaVRO_*.tar.gz | head -n 1)
R_MAKEVARS_USER="$PWD/$dir/Makevars" R CMD INSTALL --library="$dir/lib" \
  "$tarball" >"$dir/install.log" 2>&1 || { cat "$dir/install.log"; exit 1; }
R_LIBS="$PWD/$dir/lib:${R_LIBS:-}" Rscript tools/run-suite.R "build/totals.$name"
