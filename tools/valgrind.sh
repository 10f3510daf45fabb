#!/usr/bin/env bash
# The test suite under valgrind's memcheck, against a build with R's usual
# optimisation and debugging symbols. Any error that the suppressions (R's
# own noise, each explained in the file) do not cover, definite leaks
# included, ends the run with an error status.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build-tarball.sh
memcheck="valgrind --error-exitcode=1 --leak-check=full \
--show-leak-kinds=definite --errors-for-leak-kinds=definite \
--track-origins=yes --num-callers=30 \
--suppressions=$PWD/tools/valgrind.supp"
tools/test-variant.sh valgrind "-g -O2" "" "" R -d "$memcheck"
