#!/usr/bin/env bash
# Prints the path of Debian's single-threaded OpenBLAS, fetched once into
# build/openblas as a package file and unpacked there, so that a benchmark
# can preload it for its own process (LD_PRELOAD) without the machine's BLAS
# being switched. Prints nothing where it cannot be had (not Debian, no
# apt-get, the package not found).
set -uo pipefail
cd "$(dirname "$0")/.."
dir=build/openblas
lib=$dir/root/usr/lib/x86_64-linux-gnu/openblas-serial/libblas.so.3
if [ ! -e "$lib" ] && command -v apt-get >/dev/null; then
  mkdir -p "$dir"
  (cd "$dir" && apt-get download libopenblas0-serial >/dev/null 2>&1) &&
    dpkg -x "$dir"/libopenblas0-serial_*.deb "$dir/root" 2>/dev/null
  # the package's library directory may be named for another architecture
  [ -e "$lib" ] || lib=$(find "$dir/root" -path '*openblas-serial/libblas.so.3' | head -n 1)
fi
[ -n "$lib" ] && [ -e "$lib" ] && echo "$PWD/$lib"
