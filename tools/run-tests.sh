#!/usr/bin/env bash
# The whole test run. R CMD check --as-cran of the built package runs the
# whole test suite; its verdict counts as one test, and so does the
# comparison of the committed help pages and README with what their sources
# generate. The other builds differ from the check's in their native code
# alone, so they run the tests that reach it: a build for this very CPU at
# -O3, where the compiler may use FMA, to show the results keep their bits;
# builds with the wider vector paths compiled out, so that every path this
# CPU can run is tested; and a build whose pair pass works in tiny units, so
# that small data take the ways through it that only data of about 262144
# observations or more take otherwise. Every benchmark runs once at tiny
# sizes, against a build of its own, so that none rots unseen; each script
# counts as one test. Those builds compile and run beside the check, each
# into a log of its own, shown once the check is done; the final line gives
# the totals of every run.
#   tools/run-tests.sh TARBALL
set -uo pipefail
cd "$(dirname "$0")/.."
tarball=$1
rm -f build/totals.*

# The test files that call the native routines, directly or through
# permanova_f() and learn_weights(). The PERMANOVA tests call permanova_f()
# only as a reference for the statistics computed in R: the check runs them.
native_tests='^(entry-points|native-.*|permanova-f|fuzz|memory|learn-weights|apply-weights|formula)$'

# Each build in a process group of its own (where setsid exists), so that an
# interrupt or a failure of this script stops it with all its processes.
names=() groups=()
start_build() {
  local name=$1
  shift
  TEST_FILES=$native_tests $(command -v setsid) tools/test-variant.sh \
    "$tarball" "$name" "$@" >"build/variant-$name.log" 2>&1 &
  names+=("$name") groups+=("$!")
}
start_bench_smoke() {
  $(command -v setsid) tools/bench-smoke.sh "$tarball" \
    >build/variant-bench-smoke.log 2>&1 &
  names+=(bench-smoke) groups+=("$!")
}
stop_builds() {
  for group in "${groups[@]}"; do kill -- "-$group" 2>/dev/null; done
}
trap stop_builds EXIT
trap 'exit 130' INT TERM

start_build native-O3 "-O3 -march=native"
start_build no-avx512 "-O2" "-DKAVRO_NO_AVX512"
start_build baseline-simd "-O2" "-DKAVRO_NO_AVX512 -DKAVRO_NO_AVX2"
start_build small-units "-O2" "-DKAVRO_SMALL_UNITS"
start_bench_smoke

status=0
if tools/check.sh "$tarball"; then
  echo "1 0 0" >build/totals.check-verdict
else
  echo "0 1 0" >build/totals.check-verdict
  status=1
fi
if R_LIBS="$PWD/build/KaVRO.Rcheck:${R_LIBS:-}" Rscript tools/docs.R --check; then
  echo "1 0 0" >build/totals.docs
else
  echo "0 1 0" >build/totals.docs
  status=1
fi
for k in "${!names[@]}"; do
  wait "${groups[$k]}" || status=1
  cat "build/variant-${names[$k]}.log"
done
groups=()
Rscript tools/suite.R sum || status=1
exit "$status"
