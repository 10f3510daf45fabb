#!/usr/bin/env bash
# The test suite under valgrind's memcheck, against a build with R's usual
# optimisation and debugging symbols. Any error that the suppressions (R's
# own noise, each explained in the file) do not cover, definite leaks
# included, ends the run with an error status.
#   tools/valgrind.sh TARBALL
set -euo pipefail
cd "$(dirname "$0")/.."
tarball=$1
memcheck="valgrind --error-exitcode=1 --leak-check=full \
--show-leak-kinds=definite --errors-for-leak-kinds=definite \
--num-callers=30 --suppressions=$PWD/tools/valgrind.supp"
# The tests that reach native code with inputs of every kind; the statistics
# built on it in R are tested, without the slowdown, on every other build.
# Their files run in as many processes as there are cores.
export TEST_FILES="entry-points|native|fuzz|memory|permanova-f"
JOBS=${JOBS:-$(tools/cores.sh)} tools/test-variant.sh "$tarball" valgrind \
  "-g -O2" "" "" R -d "$memcheck" && exit 0

# Where an uninitialised value was made tells how to mend its use, but
# tracking it doubles memcheck's time and finds no other error: only the
# processes that failed run again with it, for their logs, their totals
# counted already.
dir=build/files/valgrind
k=0
[ -f "$dir/processes" ] || exit 1  # the build failed
while read -r files; do
  k=$((k + 1))
  read -r passed failed skipped <"$dir/totals.valgrind-$k"
  [ "$failed" -eq 0 ] && continue
  echo "valgrind: $files again, with the origins of uninitialised values"
  KAVRO_TOTALS_DIR=$dir/origins R_LIBS="$PWD/build/variant-valgrind/lib:${R_LIBS:-}" \
    R -d "$memcheck --track-origins=yes" --no-echo --no-restore \
    -f tools/suite.R --args run origins "^($files)\$" 2>&1 </dev/null |
    grep '^==' || true
done <"$dir/processes"
exit 1
