#!/usr/bin/env bash
# Renders the PNG sizes of the icon from its SVG (needs rsvg-convert from librsvg2-bin).
# The PNGs are kept in the tree so that neither the build nor the window needs an SVG
# renderer; run this again after changing the SVG.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
for size in 16 24 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" "$here/../zuno-updater.svg" -o "$here/zuno-updater-$size.png"
done
