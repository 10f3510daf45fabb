#!/usr/bin/env bash
# Builds the package, runs R CMD check on the tarball offline and fails on any
# ERROR or WARNING; then prints the testthat totals of the check's test run.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build
tools/build-tarball.sh
tarball=$(ls -t "$build"/KaVRO_*.tar.gz | head -n 1)

export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FORCE_SUGGESTS_=false
status=0
R CMD check --no-manual --output="$build" "$tarball" || status=$?

log="$build/KaVRO.Rcheck/00check.log"
rout=$(ls "$build"/KaVRO.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1 || true)
if [ -n "$rout" ]; then
  tools/test-totals.sh "$rout" >"$build/totals.check"
fi
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  [ -n "$rout" ] && tail -n 40 "$rout"
  echo "R CMD check failed: $(grep '^Status:' "$log" || echo 'no status')"
  exit 1
fi
