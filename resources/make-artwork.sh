#!/bin/sh
# Regenerates the station's raster artwork from logo.svg: the card's logo (PNG and WebP), the
# application icon, the tray icon and the website icons the local station serves.
# Needs rsvg-convert (librsvg2-bin), cwebp (webp), zopflipng (zopfli), ImageMagick, icotool (icoutils) and node.
# The outputs are kept in the repository, so building needs none of these tools; only the
# installer's pictures are drawn at build time.
#
#   sh resources/make-artwork.sh --installer DIR   only the installer's pictures, into DIR (the
#                                                  Windows build draws them: rsvg-convert, ImageMagick)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
svg="$here/logo.svg"
rsvg=${RSVG_CONVERT:-rsvg-convert}
magick=${CONVERT:-convert}

# installer_pictures DIR: the welcome and finish pages' side picture (164 x 314) and the inner
# pages' header (150 x 57, on the header's white), as the 24-bit bitmaps NSIS takes.
installer_pictures() {
  mkdir -p "$1"
  "$rsvg" -w 148 "$svg" -o "$1/logo-welcome.png"
  "$magick" -size 164x314 gradient:'#fffdfa-#efe9df' "$1/logo-welcome.png" -gravity north -geometry +0+78 -composite \
    -fill '#cd2b38' -draw 'rectangle 0,284 163,287' -fill '#07934a' -draw 'rectangle 0,288 163,313' \
    -alpha off -type TrueColor BMP3:"$1/welcome.bmp"
  "$rsvg" -h 51 "$svg" -o "$1/logo-header.png"
  "$magick" -size 150x57 xc:white "$1/logo-header.png" -gravity east -geometry +4+0 -composite \
    -alpha off -type TrueColor BMP3:"$1/header.bmp"
  rm -f "$1/logo-welcome.png" "$1/logo-header.png"
}
if [ "${1-}" = --installer ]; then
  [ $# -eq 2 ] || { echo "usage: $0 [--installer DIR]" >&2; exit 2; }
  installer_pictures "$2"
  exit 0
fi
site="$here/../station/assets"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The logo, 240 x 169 with transparency. The page carries both images inline twice, so their size
# is the page's size: the PNG is recompressed losslessly (zopflipng, about a third smaller), and the
# WebP is near-lossless, which is smaller than a high-quality lossy one and closer to the drawing.
rsvg-convert "$svg" -o "$tmp/logo.png"
convert "$tmp/logo.png" -strip PNG32:"$tmp/logo32.png"
zopflipng -m --iterations=50 --filters=01234mepb -y "$tmp/logo32.png" "$here/logo.png" >/dev/null
cwebp -quiet -near_lossless 40 -z 9 -exact "$here/logo.png" -o "$here/logo.webp"

# emblem NAME SIZE OUT: the emblem alone, transparent around it.
emblem() { rsvg-convert -i "$1" -w "$2" -h "$2" "$svg" -o "$3"; }

# square SIZE NAME OUT: opaque RGB square, the emblem on the station green.
square() {
  inner=$(( $1 * 94 / 100 ))
  emblem "$2" "$inner" "$tmp/e.png"
  convert -size "$1x$1" xc:'#07934a' "$tmp/e.png" -gravity center -composite \
    -alpha off -strip -define png:color-type=2 PNG24:"$3"
}

# Application icon: 256, 64, 48, 32, 16 in this order, opaque, entered as 32 bits per pixel.
for s in 256 64 48 32; do square $s emblem "$tmp/app$s.png"; done
square 16 emblem-small "$tmp/app16.png"
node "$here/pack-ico.mjs" "$here/app.ico" "$tmp/app256.png" "$tmp/app64.png" "$tmp/app48.png" "$tmp/app32.png" "$tmp/app16.png"

# Tray icon with transparency, at each size the notification area asks for: 16 at 100 %,
# 20, 24, 28 and 32 at 125, 150, 175 and 200 %, 40 and 48 for larger icons. Up to 24 it uses
# the bolder emblem to stay legible.
tray_sizes="16 20 24 28 32 40 48"
tray_images=""
for s in $tray_sizes; do
  if [ "$s" -le 24 ]; then emblem emblem-small "$s" "$tmp/t$s.png"; else emblem emblem "$s" "$tmp/t$s.png"; fi
  convert "$tmp/t$s.png" -strip PNG32:"$tmp/tray$s.png"
  tray_images="$tray_images --raw=$tmp/tray$s.png"
done
# shellcheck disable=SC2086 # one --raw argument per image
icotool -c -o "$here/tray.ico" $tray_images

# The website's icons, served by the local station.
mkdir -p "$site"
square 512 emblem "$site/icon-512.png"
square 192 emblem "$site/icon-192.png"

ls -l "$here/logo.png" "$here/logo.webp" "$here/app.ico" "$here/tray.ico" "$site/icon-512.png" "$site/icon-192.png"
