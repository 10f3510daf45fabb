#!/usr/bin/env bash
# The test suite against a build instrumented with AddressSanitizer (with
# LeakSanitizer) and UndefinedBehaviorSanitizer, where every finding ends the
# run with an error status. R itself is not instrumented, so the runtime is
# preloaded into R's binary alone: under R's front-end shell script it would
# also check, and fail, that script's sed.
#   tools/sanitize.sh TARBALL
set -euo pipefail
cd "$(dirname "$0")/.."
tarball=$1

# The runtimes that R's C++ compiler links against, found through its
# development links (libasan.so -> ../../../x86_64-linux-gnu/libasan.so.8).
# Debian names a runtime's package by its soname without ".so." (libasan8).
cxx=$(R CMD config CXX)
missing=() asan_runtime=
for lib in libasan libubsan; do
  link=$($cxx -print-file-name="$lib.so")
  [ -L "$link" ] || { echo "$cxx has no $lib.so to link against" >&2; exit 1; }
  runtime=$(readlink -f "$link")
  if [ ! -e "$runtime" ]; then
    soname=$(basename "$(readlink "$link")")
    missing+=("${soname/.so./}")
  fi
  [ "$lib" != libasan ] || asan_runtime=$runtime
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "the sanitizer runtime is missing: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  echo "installing ${missing[*]}"
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

sanitizers="-fsanitize=address,undefined,float-cast-overflow"
sanitizers+=" -fno-sanitize-recover=all"
# the test files in as many processes as there are cores
JOBS=${JOBS:-$(tools/cores.sh)} tools/test-variant.sh "$tarball" sanitize "-g -O1 -fno-omit-frame-pointer $sanitizers" \
  "" "$sanitizers" \
  R CMD env LD_PRELOAD="$asan_runtime" \
  ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_string_checks=1" \
  LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp" \
  UBSAN_OPTIONS="print_stacktrace=1" \
  "$(R RHOME)/bin/exec/R"
