#!/usr/bin/env bash
# The peers the tests and benchmarks compare with (vegan, scikit-bio) and the
# tools that generate the docs (roxygen2, knitr), from Debian's builds, when
# this is a Debian machine on which we are root and they are missing. Without
# them the comparisons are skipped and the docs are not compared, so a
# machine that cannot install them still runs everything else.
set -uo pipefail
packages=()
for pkg in vegan roxygen2 knitr; do
  Rscript -e "quit(status = !requireNamespace('$pkg', quietly = TRUE))" ||
    packages+=("r-cran-$pkg")
done
# Debian's own python3, which may not be the first on PATH
/usr/bin/python3 -c "import skbio" 2>/dev/null || packages+=(python3-skbio)
[ ${#packages[@]} -gt 0 ] || exit 0
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "not installed (needs root on Debian): ${packages[*]}; their tests are skipped"
  exit 0
fi
echo "installing ${packages[*]}"
export DEBIAN_FRONTEND=noninteractive
{ apt-get update -qq && apt-get install -y -qq --no-install-recommends "${packages[@]}"; } \
  >build/apt.log 2>&1 || echo "could not install ${packages[*]} (see build/apt.log); their tests are skipped"
