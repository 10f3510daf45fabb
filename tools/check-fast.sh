#!/usr/bin/env bash
# The R tests against the KaVRO that R_LIBS finds first (build/lib, after
# `make install`), without R CMD check and the other builds of `make test`:
# each test file in an R process of its own, a few at a time, the slowest
# first (as the last run timed them; the largest first before any run), so
# that the whole suite takes about as long as its slowest file. Each file's
# report goes to build/fast/NAME.log, shown when it failed; the last line
# gives the totals.
#   tools/check-fast.sh [JOBS]
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${1:-4}
dir=build/fast
times=build/fast-times
rm -rf "$dir" && mkdir -p "$dir"
export KAVRO_TOTALS_DIR=$dir

# "seconds name" for every test file, from the last run's times or, for a
# file it did not time, from the file's size (a kilobyte a second).
for file in tests/testthat/test-*.R; do
  name=$(basename "$file" .R)
  name=${name#test-}
  last=$(awk -v name="$name" '$2 == name { print $1 }' "$times" 2>/dev/null)
  echo "${last:-$(( $(wc -c <"$file") / 1000 ))} $name"
done | sort -rn | awk '{ print $2 }' >"$dir/order"

run_file() {
  local name=$1 started=$SECONDS status=0
  Rscript tools/suite.R run "$name" "^$name\$" >"$dir/$name.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || {
    echo "the run ended with status $status" >>"$dir/$name.log"
    Rscript tools/suite.R failure "$name" >/dev/null
  }
  echo "$((SECONDS - started)) $name" >"$dir/$name.seconds"
}
export -f run_file
export dir
xargs -P "$jobs" -I{} bash -c 'run_file {}' <"$dir/order"

cat "$dir"/*.seconds | sort -rn >"$times"
for name in $(cat "$dir/order"); do
  read -r passed failed skipped <"$dir/totals.$name"
  [ "$failed" -eq 0 ] || cat "$dir/$name.log"
  printf '%-22s %3d s  %s passed, %s failed, %s skipped\n' "$name" \
    "$(awk '{ print $1 }' "$dir/$name.seconds")" "$passed" "$failed" "$skipped"
done
Rscript tools/suite.R sum
