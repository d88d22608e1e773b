#!/usr/bin/env bash
# Draws the application icon and writes the bundle's icon files. Run by hand after changing the
# drawing; the outputs are committed. Needs ImageMagick's convert and python3.
set -euo pipefail
cd "$(dirname "$0")"
master=$(mktemp --suffix=.png)
trap 'rm -f "$master" ic_*.png' EXIT

# A rounded dark tile with a teal ring and a light check mark: "supervised and in order".
convert -size 1024x1024 xc:none \
  -fill '#16202e' -draw 'roundrectangle 64,64 960,960 200,200' \
  -fill none -stroke '#2bb3a3' -strokewidth 72 -draw 'circle 512,512 512,212' \
  -stroke '#e8eef5' -strokewidth 88 -draw 'stroke-linejoin round stroke-linecap round polyline 360,530 470,640 680,400' \
  -define png:color-type=6 "$master"

for size in 32 128 256 16 64 512; do
  convert "$master" -filter Lanczos -resize ${size}x${size} -depth 8 -strip -define png:color-type=6 \
    "ic_${size}.png"
done
cp ic_32.png 32x32.png
cp ic_128.png 128x128.png
cp ic_256.png 128x128@2x.png
convert ic_16.png ic_32.png ic_64.png ic_128.png ic_256.png icon.ico

# Apple icon container: "icns", total length, then (type, length with header, PNG bytes) items.
python3 - <<'PY'
import struct
items = [(b"icp4", "ic_16.png"), (b"icp5", "ic_32.png"), (b"icp6", "ic_64.png"),
         (b"ic07", "ic_128.png"), (b"ic08", "ic_256.png"), (b"ic09", "ic_512.png")]
body = b""
for kind, name in items:
    data = open(name, "rb").read()
    body += kind + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
