#!/usr/bin/env bash
# The whole test run: R CMD check of the built package (which runs the test
# suite); the suite again against a build for this very CPU at -O3, where the
# compiler may use FMA, to show the results keep their bits, and against
# builds with the wider vector paths compiled out, so that every path this
# CPU can run is tested, and against a build whose pair pass works in tiny
# units, so that small data take the ways through it that only data of more
# than 131072 observations take otherwise; then the totals of every test run
# as the final line.
set -uo pipefail
cd "$(dirname "$0")/.."
mkdir -p build
rm -f build/totals.*
status=0
tools/check.sh || status=1
tools/test-variant.sh native-O3 "-O3 -march=native" || status=1
tools/test-variant.sh no-avx512 "-O2" "-DKAVRO_NO_AVX512" || status=1
tools/test-variant.sh baseline-simd "-O2" "-DKAVRO_NO_AVX512 -DKAVRO_NO_AVX2" || status=1
tools/test-variant.sh small-units "-O2" "-DKAVRO_SMALL_UNITS" || status=1
tools/summary.sh || status=1
exit "$status"
