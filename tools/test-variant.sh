#!/usr/bin/env bash
# Installs the source package under other compiler flags into a library of
# its own and runs the test suite against that build.
#   tools/test-variant.sh TARBALL NAME 'CXXFLAGS' ['CPPFLAGS' ['LDFLAGS'
#                         [R COMMAND...]]]
# The suite runs under R COMMAND (plain R unless given), which receives R's
# usual arguments: R -d valgrind, say, or R's own binary under a preloaded
# runtime, in JOBS processes at once (one unless set; see run-files.sh).
# TEST_FILES, a regular expression, limits the run to the test files whose
# names match it. A process that ends badly (a crash, or the tool's own error
# status) counts as one more failure in build/totals.NAME, and so does a
# failed build.
set -euo pipefail
cd "$(dirname "$0")/.."
tarball=$1 name=$2 cxxflags=$3 cppflags=${4:-} ldflags=${5:-}
shift $(($# < 5 ? $# : 5))
runner=("$@")
[ ${#runner[@]} -gt 0 ] || runner=(R)
dir=build/variant-$name
rm -rf "$dir" "build/totals.$name" "build/files/$name" && mkdir -p "$dir/lib"
# Adds one failure to the totals (none yet: a build that failed) and stops.
count_failure() {
  echo "$name: $1; counted as one failure"
  Rscript tools/suite.R failure "$name"
  exit 1
}

{
  echo "CXXFLAGS = $cxxflags"
  [ -z "$cppflags" ] || echo "CPPFLAGS += $cppflags"
  [ -z "$ldflags" ] || echo "LDFLAGS = $ldflags"
} >"$dir/Makevars"
# No test load: an instrumented build loads only into an R that runs under its
# tool, and the suite's first step loads the package anyway.
R_MAKEVARS_USER="$PWD/$dir/Makevars" R CMD INSTALL --no-test-load \
  --library="$dir/lib" "$tarball" >"$dir/install.log" 2>&1 ||
  { cat "$dir/install.log"; count_failure "the build failed"; }

status=0
R_LIBS="$PWD/$dir/lib:${R_LIBS:-}" tools/run-files.sh "$name" "${JOBS:-1}" \
  "${runner[@]}" || status=$?
Rscript tools/suite.R collect "$name" "build/files/$name"
exit "$status"
