#!/usr/bin/env bash
# Runs R CMD check offline on the source package given and fails on any
# ERROR or WARNING; records the testthat totals of the check's test run.
#   tools/check.sh TARBALL
set -euo pipefail
cd "$(dirname "$0")/.."
build=build tarball=$1

export _R_CHECK_CRAN_INCOMING_=false
export _R_CHECK_CRAN_INCOMING_REMOTE_=false
export _R_CHECK_SYSTEM_CLOCK_=0
export _R_CHECK_FORCE_SUGGESTS_=false
status=0
R CMD check --no-manual --output="$build" "$tarball" || status=$?

log="$build/KaVRO.Rcheck/00check.log"
rout=$(ls "$build"/KaVRO.Rcheck/tests/testthat.Rout* 2>/dev/null | head -n 1 || true)
if [ -n "$rout" ]; then
  Rscript tools/suite.R from-log check "$rout"
fi
if [ "$status" -ne 0 ] || grep -qE '^Status: .*(ERROR|WARNING)' "$log"; then
  [ -n "$rout" ] && tail -n 40 "$rout"
  echo "R CMD check failed: $(grep '^Status:' "$log" || echo 'no status')"
  exit 1
fi
