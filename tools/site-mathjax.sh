#!/usr/bin/env bash
# Copies the part of Debian's MathJax 2 (libjs-mathjax) that the site's
# pages load, TeX input and SVG output, into the built site:
#   tools/site-mathjax.sh build/site
set -euo pipefail
from=/usr/share/javascript/mathjax
to="$1/mathjax"
[ -f "$from/MathJax.js" ] || { echo "MathJax is missing: apt-get install libjs-mathjax"; exit 1; }
rm -rf "$to"
mkdir -p "$to/config" "$to/jax/input" "$to/jax/output/SVG/fonts"
cp "$from/MathJax.js" "$to/"
cp "$from/config/TeX-AMS_SVG-full.js" "$to/config/"
cp -r "$from/extensions" "$to/"
cp -r "$from/jax/element" "$to/jax/"
cp -r "$from/jax/input/TeX" "$to/jax/input/"
cp -r "$from/jax/output/SVG/jax.js" "$from/jax/output/SVG/config.js" \
  "$from/jax/output/SVG/autoload" "$to/jax/output/SVG/"
cp -r "$from/jax/output/SVG/fonts/TeX" "$to/jax/output/SVG/fonts/"
