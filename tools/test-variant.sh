#!/usr/bin/env bash
# Installs the built package under other compiler flags into a library of its
# own and runs the test suite against that build.
#   tools/test-variant.sh NAME 'CXXFLAGS' ['CPPFLAGS' ['LDFLAGS' [R COMMAND...]]]
# The suite runs under R COMMAND (plain R unless given), which receives R's
# usual arguments: R -d valgrind, say, or R's own binary under a preloaded
# runtime. A run that ends badly (a crash, or the tool's own error status)
# counts as one more failure in build/totals.NAME, and so does a failed build.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1 cxxflags=$2 cppflags=${3:-} ldflags=${4:-}
shift $(($# < 4 ? $# : 4))
runner=("$@")
[ ${#runner[@]} -gt 0 ] || runner=(R)
dir=build/variant-$name totals=build/totals.$name
rm -rf "$dir" "$totals" && mkdir -p "$dir/lib"
# Adds one failure to the totals (none yet: a build that failed) and stops.
count_failure() {
  local passed=0 failed=0 skipped=0
  [ ! -f "$totals" ] || read -r passed failed skipped <"$totals"
  echo "$passed $((failed + 1)) $skipped" >"$totals"
  echo "$name: $1; counted as one failure"
  exit 1
}

{
  echo "CXXFLAGS = $cxxflags"
  [ -z "$cppflags" ] || echo "CPPFLAGS += $cppflags"
  [ -z "$ldflags" ] || echo "LDFLAGS = $ldflags"
} >"$dir/Makevars"
tarball=$(ls -t build/KaVRO_*.tar.gz | head -n 1)
# No test load: an instrumented build loads only into an R that runs under its
# tool, and the suite's first step loads the package anyway.
R_MAKEVARS_USER="$PWD/$dir/Makevars" R CMD INSTALL --no-test-load \
  --library="$dir/lib" "$tarball" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; count_failure "the build failed"; }

status=0
R_LIBS="$PWD/$dir/lib:${R_LIBS:-}" "${runner[@]}" --no-echo --no-restore \
  -f tools/run-suite.R --args "$totals" || status=$?
[ "$status" -eq 0 ] || count_failure "the run ended with status $status"
