#!/usr/bin/env bash
# Prints "passed failed skipped" from the last testthat summary line of a log.
set -euo pipefail
line=$(grep -E '\[ FAIL [0-9]+ \| WARN [0-9]+ \| SKIP [0-9]+ \| PASS [0-9]+ \]' "$1" | tail -n 1)
[ -n "$line" ] || { echo "no testthat summary in $1" >&2; exit 1; }
fail=$(sed -E 's/.*FAIL ([0-9]+).*/\1/' <<<"$line")
skip=$(sed -E 's/.*SKIP ([0-9]+).*/\1/' <<<"$line")
pass=$(sed -E 's/.*PASS ([0-9]+).*/\1/' <<<"$line")
echo "$pass $fail $skip"
