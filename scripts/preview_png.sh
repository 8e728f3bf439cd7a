#!/usr/bin/env bash
# Shows what the camera preview puts on the screen: runs the staged
# camera_preview_test in a throw-away device root, with a regular file standing in
# for the framebuffer, and writes the page on screen as a PNG file.
set -euo pipefail

readonly prog=preview_png.sh
repo=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  cat <<'USAGE'
Usage: scripts/preview_png.sh [OPTIONS] FRAME.yuv OUT.png
       scripts/preview_png.sh --make-sample FRAME.yuv

Runs the staged camera_preview_test on FRAME.yuv (a 640x480 I420 frame: luma, then
quarter-size Cb and Cr planes, 460800 bytes) and writes what the screen shows as
OUT.png. Needs a build of the host preset (cmake --preset host && cmake --build
--preset host).

Options (--opt VALUE and --opt=VALUE alike):
  --camera 0|1      0: back camera (/data/back.yuv), 1: front (/data/front.yuv,
                    shown mirrored); default 0
  --rotate DEG      the property mfx.test.cam.rotate.<camera>: 0, 90, 180 or 270;
                    default unset (the program turns the frame by 270)
  --screen WxH      framebuffer size in pixels, two pages (default 720x1280)
  --build DIR       build directory (default build/host)
  --make-sample     write a 640x480 sample frame (colour ramps, so that turns and
                    mirroring show) to FRAME.yuv and stop
  -h, --help        this text
USAGE
}

usage_error() {
  echo "$prog: $1; see --help" >&2
  exit 2
}

make_sample() {
  python3 - "$1" <<'PYTHON'
import sys
w, h = 640, 480
# Luma rises from left to right with a dark band in the top-left corner; Cb rises
# downwards, Cr rises to the right: every corner has its own colour.
y = bytes((40 if (r < h // 8 and x < w // 4) else 60 + x * 180 // w) for r in range(h) for x in range(w))
u = bytes(r * 255 // (h // 2) for r in range(h // 2) for x in range(w // 2))
v = bytes(x * 255 // (w // 2) for r in range(h // 2) for x in range(w // 2))
with open(sys.argv[1], "wb") as out:
    out.write(y + u + v)
PYTHON
}

if ! problem=$(getopt -n "$prog" -o h -l camera:,rotate:,screen:,build:,make-sample,help -- "$@" 2>&1 >/dev/null); then
  problem=${problem%%$'\n'*}
  usage_error "${problem#"$prog: "}"
fi
eval set -- "$(getopt -n "$prog" -o h -l camera:,rotate:,screen:,build:,make-sample,help -- "$@")"

camera=0
rotate=""
screen=720x1280
build=$repo/build/host
sample=false
while true; do
  case "$1" in
    --camera) camera=$2; shift 2 ;;
    --rotate) rotate=$2; shift 2 ;;
    --screen) screen=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --make-sample) sample=true; shift ;;
    -h | --help) usage; exit 0 ;;
    --) shift; break ;;
  esac
done
[[ $camera == 0 || $camera == 1 ]] || usage_error "option '--camera': '$camera' is not 0 or 1"
[[ -z $rotate || $rotate =~ ^(0|90|180|270)$ ]] ||
  usage_error "option '--rotate': '$rotate' is not 0, 90, 180 or 270"
[[ $screen =~ ^([1-9][0-9]{0,3})x([1-9][0-9]{0,3})$ ]] ||
  usage_error "option '--screen': '$screen' is not WIDTHxHEIGHT"
width=${BASH_REMATCH[1]}
height=${BASH_REMATCH[2]}

if $sample; then
  (($# == 1)) || usage_error "--make-sample takes one FRAME.yuv"
  make_sample "$1"
  exit 0
fi
(($# == 2)) || usage_error "expected FRAME.yuv and OUT.png"
frame=$1
out=$2
[[ -f $frame ]] || usage_error "FRAME '$frame' is not a file"
size=$(stat -c %s "$frame")
((size == 460800)) || {
  echo "$prog: $frame holds $size bytes; a 640x480 I420 frame has 460800" >&2
  exit 1
}

fbshim=$build/tests/factory/camera/libmfx_fbshim.so
to_png=$build/tools/fb_page_to_png/fb_page_to_png
for file in "$build/cmake_install.cmake" "$fbshim" "$to_png"; do
  [[ -e $file ]] || {
    echo "$prog: $file is missing; build first: cmake --preset host && cmake --build --preset host" >&2
    exit 1
  }
done

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
cmake --install "$build" --prefix "$root" >/dev/null
mkdir -p "$root/data" "$root/dev/graphics"
cp "$frame" "$root/data/$([[ $camera == 0 ]] && echo back || echo front).yuv"
: >"$root/props"
[[ -z $rotate ]] || echo "mfx.test.cam.rotate.$camera=$rotate" >"$root/props"

# The interposer answers the framebuffer requests on the regular file
# ROOT/dev/graphics/fb0 and records every page switch in /data/fb_record.
line_length=$((2 * width))
memory=$((2 * height * line_length))
truncate -s "$memory" "$root/dev/graphics/fb0"
cp "$fbshim" "$root/data/fbshim.so"
# An ARM build runs under qemu-arm, which hands QEMU_SET_ENV to the program.
machine=$(od -An -tu1 -j18 -N1 "$root/system/bin/camera_preview_test" | tr -d ' ')
if [[ $machine == 40 && $(uname -m) != arm* ]]; then
  preload=(QEMU_SET_ENV=LD_PRELOAD=/data/fbshim.so)
else
  preload=(LD_PRELOAD=/data/fbshim.so)
fi

# In a session of its own, so that SIGTERM reaches the whole sandbox.
setsid env "${preload[@]}" FBSHIM_GEOMETRY="$width $height $line_length $memory" \
  FBSHIM_RECORD=/data/fb_record LOGCAT_FILE="$root/logcat" PROPERTIES_FILE="$root/props" \
  "$repo/tools/device_root_run" "$root" /system/bin/camera_preview_test "$camera" \
  >"$root/preview.out" 2>&1 &
preview=$!
# The preview never ends by itself: once both pages have been drawn from the frame
# a few times, the page on screen holds the whole picture.
switches=0
for ((tries = 0; tries < 600 && switches < 6; tries++)); do
  sleep 0.1
  switches=$(grep -c '^put yoffset=' "$root/data/fb_record" 2>/dev/null) || switches=0
  kill -0 "$preview" 2>/dev/null || break
done
kill -TERM -- "-$preview" 2>/dev/null || true
wait "$preview" 2>/dev/null || true
if ((switches == 0)); then
  echo "$prog: the preview showed nothing; its log:" >&2
  cat "$root/logcat" "$root/preview.out" >&2
  exit 1
fi
yoffset=$(grep '^put yoffset=' "$root/data/fb_record" | tail -n 1 | sed -E 's/put yoffset=([0-9]+).*/\1/')
page=$((yoffset / height))
"$to_png" "$root/dev/graphics/fb0" "$width" "$height" "$line_length" "$out" "$page"
echo "$out: camera $camera, rotate ${rotate:-unset (270)}, screen ${width}x${height}, page $page"
