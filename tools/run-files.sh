#!/usr/bin/env bash
# The test files in JOBS R processes at once, so that a run takes about as
# long as its share of the slowest files rather than the sum of them all.
# The files are dealt out the slowest first, each to the process with the
# least work so far, by the times of the last run of the same NAME (a
# kilobyte of a file a second before any run); each process starts R once,
# which costs seconds under valgrind. Logs, totals and the time of each
# file go to build/files/NAME/; a process that ends badly (a crash, the
# tool's own error status) counts one more failure there, and its log is
# shown. TEST_FILES, a regular expression, limits the run to the files whose
# names match it, as testthat's filter does. The processes run R COMMAND
# (plain R unless given), which receives R's usual arguments. The status is
# that of the worst process.
#   tools/run-files.sh NAME JOBS [R COMMAND...]
set -uo pipefail
cd "$(dirname "$0")/.."
name=$1 jobs=$2
shift 2
runner=("$@")
[ ${#runner[@]} -gt 0 ] || runner=(R)
dir=build/files/$name
times=build/files/$name.times
rm -rf "$dir" && mkdir -p "$dir"

# "seconds file" for every test file of the run, slowest first
for file in tests/testthat/test-*.R; do
  test=$(basename "$file" .R)
  test=${test#test-}
  [[ "$test" =~ ${TEST_FILES:-.} ]] || continue
  last=$(awk -v test="$test" '$2 == test { print $1 }' "$times" 2>/dev/null)
  echo "${last:-$(( $(wc -c <"$file") / 1000 ))} $test"
done | sort -rn >"$dir/weights"

# one line per process: its files as a regular expression
awk -v jobs="$jobs" '{
  least = 1
  for (k = 2; k <= jobs; k++) if (load[k] < load[least]) least = k
  load[least] += $1
  files[least] = files[least] (files[least] == "" ? "" : "|") $2
} END { for (k = 1; k <= jobs; k++) if (files[k] != "") print files[k] }' \
  "$dir/weights" >"$dir/processes"

run_process() {
  local k=$1 files=$2 status=0
  KAVRO_TOTALS_DIR=$dir "${runner[@]}" --no-echo --no-restore \
    -f tools/suite.R --args run "$name-$k" "^($files)\$" >"$dir/$k.log" 2>&1 ||
    status=$?
  if [ "$status" -ne 0 ]; then
    echo "the run of $files ended with status $status" >>"$dir/$k.log"
    KAVRO_TOTALS_DIR=$dir Rscript tools/suite.R failure "$name-$k" >/dev/null
  fi
}
k=0
while read -r files; do
  k=$((k + 1))
  run_process "$k" "$files" &
done <"$dir/processes"
wait

status=0
for k in $(seq "$k"); do
  read -r passed failed skipped <"$dir/totals.$name-$k"
  [ "$failed" -eq 0 ] || { cat "$dir/$k.log"; status=1; }
done
cat "$dir"/files.* 2>/dev/null | sort -rn | awk '{
  printf "%-24s %5.1f s  %d passed, %d failed, %d skipped\n", $5, $1, $2, $3, $4
}'
cat "$dir"/files.* 2>/dev/null | awk '{ print $1, $5 }' >"$times"
exit "$status"
