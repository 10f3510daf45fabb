#!/usr/bin/env bash
# Builds the numeric core for this machine and for 64-bit ARM (whose
# compilers fuse multiply-adds unless told not to) and shows that they give
# the bits of a reference build with contraction switched off on the command
# line. Needs Debian's g++-aarch64-linux-gnu and qemu-user.
set -euo pipefail
cd "$(dirname "$0")"
out=${TMPDIR:-/tmp}/kavro-cross-arch
mkdir -p "$out"
# The core as the package builds it, with no R and nothing in its place.
sources=(pseudo_f_bits.cpp ../../src/pseudo_f.cpp)
g++ -std=gnu++14 -O2 -ffp-contract=off "${sources[@]}" -o "$out/reference"
g++ -std=gnu++14 -O2 "${sources[@]}" -o "$out/native"
g++ -std=gnu++14 -O3 -march=native "${sources[@]}" -o "$out/native-O3"
aarch64-linux-gnu-g++ -std=gnu++14 -O2 "${sources[@]}" -o "$out/arm64"
aarch64-linux-gnu-g++ -std=gnu++14 -O3 -mcpu=neoverse-n1 "${sources[@]}" -o "$out/arm64-O3"
"$out/reference" >"$out/reference.txt"
"$out/native" >"$out/native.txt"
"$out/native-O3" >"$out/native-O3.txt"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/arm64" >"$out/arm64.txt"
qemu-aarch64 -L /usr/aarch64-linux-gnu "$out/arm64-O3" >"$out/arm64-O3.txt"
status=0
for build in native native-O3 arm64 arm64-O3; do
  if cmp -s "$out/reference.txt" "$out/$build.txt"; then
    echo "$build: same bits as the reference on $(wc -l <"$out/reference.txt") data sets"
  else
    echo "$build: DIFFERENT bits from the reference"
    diff "$out/reference.txt" "$out/$build.txt" | head -n 6
    status=1
  fi
done
exit "$status"
