#!/usr/bin/env bash
# The whole test run: R CMD check of the built package (which runs the test
# suite); the suite again against a build for this very CPU at -O3, where the
# compiler may use FMA, to show the results keep their bits, and against
# builds with the wider vector paths compiled out, so that every path this
# CPU can run is tested; the native tests against a build whose pair pass
# works in tiny units, so that small data take the ways through it that only
# data of about 262144 observations or more take otherwise; then the totals of
# every test run as the final line.
#   tools/run-tests.sh TARBALL
set -uo pipefail
cd "$(dirname "$0")/.."
tarball=$1
rm -f build/totals.*
status=0
tools/check.sh "$tarball" || status=1
# The committed help pages and README are what their sources generate; the
# check counts as one test.
if R_LIBS="$PWD/build/KaVRO.Rcheck:${R_LIBS:-}" Rscript tools/docs.R --check; then
  echo "1 0 0" >build/totals.docs
else
  echo "0 1 0" >build/totals.docs
  status=1
fi
tools/test-variant.sh "$tarball" native-O3 "-O3 -march=native" || status=1
tools/test-variant.sh "$tarball" no-avx512 "-O2" "-DKAVRO_NO_AVX512" || status=1
tools/test-variant.sh "$tarball" baseline-simd "-O2" \
  "-DKAVRO_NO_AVX512 -DKAVRO_NO_AVX2" || status=1
TEST_FILES="entry-points|native|permanova-f" \
  tools/test-variant.sh "$tarball" small-units "-O2" "-DKAVRO_SMALL_UNITS" ||
  status=1
Rscript tools/suite.R sum || status=1
exit "$status"
