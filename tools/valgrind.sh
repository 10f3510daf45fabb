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
--track-origins=yes --num-callers=30 \
--suppressions=$PWD/tools/valgrind.supp"
# The tests that reach native code with inputs of every kind; the statistics
# built on it in R are tested, without the slowdown, on every other build.
TEST_FILES="entry-points|native|fuzz|memory|permanova-f" \
  tools/test-variant.sh "$tarball" valgrind "-g -O2" "" "" R -d "$memcheck"
