#!/bin/sh
# Renders the PNG icons from their SVG drawings (ImageMagick). The PNGs are
# kept in the repository, so building needs no SVG renderer; run this after
# changing a drawing.
set -e
cd "$(dirname "$0")"
for size in 16 22 24 32 48 64 128 256; do
  convert -background none parlanto.svg -resize ${size}x${size} -depth 8 -strip \
    app/parlanto-${size}.png
done
convert -background none ostvale-logo.svg -resize 96x96 -depth 8 -strip ostvale-logo.png
