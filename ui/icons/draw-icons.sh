#!/bin/sh
# Draws the ten 16 x 16 icons of the Find Instrument result list with
# ImageMagick: a GPIB connector, a 9-pin serial connector, a USB plug, and
# a LAN jack for LAN instruments (TCPIP, VXI-11 or HiSLIP) and for raw
# sockets (SOCKET, a cable plugged in), each free (its own
# colours) and busy ("wt": greyed, with a red no-entry badge). Run it after
# changing a drawing; the PNGs are kept in the repository.
set -e
cd "$(dirname "$0")"

out() { convert -size 16x16 xc:none "$@"; }
pins() { for p in "$@"; do printf ' point %s' "$p"; done; }

out -fill '#1f4e8c' -stroke '#0d2a52' -draw 'roundrectangle 0,3 15,12 2,2' \
    -stroke none -fill '#f2c230' \
    -draw "$(pins 3,6 5,6 7,6 9,6 11,6 13,6 3,9 5,9 7,9 9,9 11,9 13,9)" \
    -strip -define png:color-type=6 GPIB.png
out -fill '#2f7d3a' -stroke '#164a1d' -draw 'polygon 0,3 15,3 13,12 2,12' \
    -stroke none -fill '#f2c230' \
    -draw "$(pins 3,6 5,6 7,6 9,6 11,6 4,9 6,9 8,9 10,9)" \
    -strip -define png:color-type=6 ASRL.png
out -fill '#505a64' -stroke '#2a3036' -draw 'roundrectangle 0,4 8,11 1,1' \
    -fill '#c8ced4' -stroke '#6c757d' -draw 'rectangle 8,3 15,12' \
    -stroke none -fill '#2a3036' -draw 'rectangle 10,5 11,6' -draw 'rectangle 13,5 14,6' \
    -fill '#1f6fd1' -draw 'rectangle 9,9 14,10' \
    -strip -define png:color-type=6 USB.png
# An RJ45 jack seen from the front: body, opening with eight contacts, the
# latch notch below.
jack() {
    body=$1 edge=$2
    shift 2
    out -fill "$body" -stroke "$edge" -draw 'roundrectangle 0,1 15,14 2,2' \
        -stroke none -fill '#1b1b1b' -draw 'rectangle 3,4 12,10' -draw 'rectangle 6,11 9,12' \
        -fill '#f2c230' -draw "$(pins 4,5 5,5 6,5 7,5 8,5 9,5 10,5 11,5)" \
        "$@"
}
jack '#6a3d9a' '#3b1f5a' -strip -define png:color-type=6 TCPIP.png
jack '#0f7c80' '#07474a' -fill '#d9dde1' -draw 'rectangle 4,7 11,10' -draw 'rectangle 6,11 9,15' \
    -strip -define png:color-type=6 SOCKET.png

for k in GPIB ASRL USB TCPIP SOCKET; do
    convert "$k.png" -modulate 100,25 -channel A -evaluate multiply 0.75 +channel \
        -stroke '#7a0000' -fill '#d21f1f' -draw 'circle 11.5,11.5 11.5,7.5' \
        -stroke none -fill white -draw 'rectangle 9,11 14,12' \
        -strip -define png:color-type=6 "${k}wt.png"
done
