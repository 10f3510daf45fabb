#!/usr/bin/env bash
# Every benchmark in bench/ run once at tiny sizes (KAVRO_BENCH_SMOKE=1, see
# bench/timing.R), so that none of them rots unseen when the code it calls
# changes; their figures mean nothing. Each script that ends with an error
# counts as one failure in build/totals.bench-smoke (or KAVRO_TOTALS_DIR's),
# each that runs through as one pass; a failure's output is shown. Given a
# source package, they run against a build of it of their own (beside the
# check, in `make test`); without one, against the KaVRO that R_LIBS finds
# first (`make bench-smoke`, after `make install`).
#   tools/bench-smoke.sh [TARBALL]
set -uo pipefail
cd "$(dirname "$0")/.."
dir=build/bench-smoke
rm -rf "$dir" && mkdir -p "$dir"
if [ $# -gt 0 ]; then
  mkdir -p "$dir/lib"
  if ! R CMD INSTALL --no-test-load --library="$dir/lib" "$1" \
       >"$dir/install.log" 2>&1; then
    cat "$dir/install.log"
    echo "bench-smoke: the build failed; counted as one failure"
    Rscript tools/suite.R record bench-smoke 0 1
    exit 1
  fi
  export R_LIBS="$PWD/$dir/lib${R_LIBS:+:$R_LIBS}"
fi

passed=0 failed=0
for script in bench/*.R; do
  name=$(basename "$script" .R)
  case $name in timing|enumeration) continue;; esac  # shared helpers
  log=$dir/$name.log
  started=$SECONDS
  if KAVRO_BENCH_SMOKE=1 Rscript "$script" >"$log" 2>&1; then
    passed=$((passed + 1))
    echo "bench-smoke: $name ran ($((SECONDS - started)) s)"
  else
    failed=$((failed + 1))
    tail -n 30 "$log"
    echo "bench-smoke: $name FAILED ($((SECONDS - started)) s; $log)"
  fi
done
Rscript tools/suite.R record bench-smoke "$passed" "$failed"
[ "$failed" -eq 0 ]
