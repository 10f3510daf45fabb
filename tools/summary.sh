#!/usr/bin/env bash
# Adds up the testthat totals recorded in build/totals.* and prints them.
set -euo pipefail
cd "$(dirname "$0")/.."
passed=0 failed=0 skipped=0
shopt -s nullglob
files=(build/totals.*)
[ ${#files[@]} -gt 0 ] || { echo "0 passed, 1 failed (no test results)"; exit 1; }
for f in "${files[@]}"; do
  read -r p fl s <"$f"
  passed=$((passed + p)) failed=$((failed + fl)) skipped=$((skipped + s))
done
line="$passed passed, $failed failed"
[ "$skipped" -gt 0 ] && line="$line, $skipped skipped"
echo "$line"
[ "$failed" -eq 0 ]
