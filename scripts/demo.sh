#!/usr/bin/env bash
# The main job end to end: sets up, builds the kestrix program, writes the demo model set,
# swaps the face of one photo into another with it, then swaps the same face into a short video
# clip with sound.
#
#   bash scripts/demo.sh
#
# The photos are ../shared/data/sample_01.jpg (source) and sample_02.jpg (target) when they
# exist, otherwise two synthetic pictures made here. The demo models are stand-ins that show
# the pipeline, not real networks (see build/demo-models/README.txt); put real models in a
# directory of your own and pass it with --models for real results. When the real YuNet
# detector is in ../shared/data, a second swap runs with it in place of the stand-in detector.
# The clip (a few seconds, 640x360, the target photo panning across it, a sine tone; a test
# pattern when the photos are absent) is made with the ffmpeg program.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"
DATA="$(dirname "$ROOT")/shared/data"
OUT="$BUILD/demo-out"
PYTHON=/usr/bin/python3

log() { printf '[demo] %s\n' "$*"; }

bash "$ROOT/scripts/setup.sh"

log "building the kestrix program and the demo models in $BUILD"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target kestrix_cli kestrix_demo_models >/dev/null
KESTRIX="$BUILD/tools/kestrix"
MODELS="$BUILD/demo-models"
mkdir -p "$OUT"

if [ -f "$DATA/sample_01.jpg" ] && [ -f "$DATA/sample_02.jpg" ]; then
  SOURCE="$DATA/sample_01.jpg"
  TARGET="$DATA/sample_02.jpg"
else
  log "no sample photos in $DATA: drawing two synthetic faces"
  SOURCE="$OUT/synthetic_source.bmp"
  TARGET="$OUT/synthetic_target.bmp"
  "$PYTHON" - "$SOURCE" "$TARGET" <<'EOF'
import struct, sys
import numpy as np

def face(path, skin, background, eye):
    """A 512 x 512 drawn face with eyes and mouth where portrait photos have them."""
    side = 512
    y, x = (np.mgrid[0:side, 0:side] + 0.5) / side
    img = np.empty((side, side, 3), np.float32)
    img[:] = background
    img[((x - 0.5) / 0.3) ** 2 + ((y - 0.56) / 0.4) ** 2 < 1] = skin
    for cx in (0.377, 0.623):
        img[((x - cx) / 0.05) ** 2 + ((y - 0.469) / 0.025) ** 2 < 1] = eye
    img[((x - 0.502) / 0.11) ** 2 + ((y - 0.725) / 0.025) ** 2 < 1] = (150, 60, 60)
    img += np.random.default_rng(1).normal(0, 6, img.shape)          # a little texture
    rows = np.clip(img, 0, 255).astype(np.uint8)[::-1, :, ::-1]      # BMP: bottom-up, B, G, R
    data = rows.tobytes()
    header = struct.pack("<2sIHHI", b"BM", 54 + len(data), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, side, side, 1, 24, 0, len(data), 2835, 2835, 0, 0)
    with open(path, "wb") as f:
        f.write(header + info + data)

face(sys.argv[1], skin=(225, 180, 150), background=(70, 110, 160), eye=(40, 90, 60))
face(sys.argv[2], skin=(150, 105, 80), background=(60, 140, 70), eye=(30, 30, 30))
EOF
fi

log "swapping the face of $SOURCE into $TARGET"
"$KESTRIX" --models "$MODELS" swap "$SOURCE" "$TARGET" "$OUT/swap.png"
RESULTS=("$OUT/swap.png   (stand-in models)")

YUNET="$DATA/face_detection_yunet_2023mar_640.onnx"
if [ -f "$YUNET" ]; then
  # The real detector finds the real key points; the stand-in landmarker would only replace
  # them with its average face, so this set leaves it out (the landmarker is optional).
  REAL="$BUILD/demo-models-yunet"
  rm -rf "$REAL"
  cp -r "$MODELS" "$REAL"
  rm -f "$REAL/2dfan4.onnx"
  cp "$YUNET" "$REAL/yunet_2023mar.onnx"
  log "again with the real YuNet detector"
  "$KESTRIX" --models "$REAL" --detector yunet swap "$SOURCE" "$TARGET" "$OUT/swap-yunet.png"
  RESULTS+=("$OUT/swap-yunet.png   (real YuNet detector, stand-ins for the rest)")
fi

# A short clip with sound: the target photo moving across a 640x360 frame, or a test pattern.
CLIP="$OUT/clip.mp4"
SECONDS_LONG=4
if [ -f "$DATA/sample_02.jpg" ]; then
  log "making a ${SECONDS_LONG} s clip of $TARGET panning across a 640x360 frame, with a tone"
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "color=c=0x203040:s=640x360:r=25:d=$SECONDS_LONG" -loop 1 -i "$TARGET" \
    -f lavfi -i "sine=f=440:d=$SECONDS_LONG" \
    -filter_complex "[1:v]scale=330:330[p];[0:v][p]overlay=x='t*(640-330)/$SECONDS_LONG':y=15:shortest=1,format=yuv420p[v]" \
    -map "[v]" -map 2:a -c:v libx264 -preset veryfast -crf 18 -c:a aac -shortest "$CLIP"
else
  log "making a ${SECONDS_LONG} s test-pattern clip with a tone (no sample photos)"
  ffmpeg -nostdin -hide_banner -loglevel error -y \
    -f lavfi -i "testsrc2=s=640x360:r=25:d=$SECONDS_LONG" -f lavfi -i "sine=f=440:d=$SECONDS_LONG" \
    -c:v libx264 -preset veryfast -crf 18 -c:a aac -shortest "$CLIP"
fi
# The real detector follows the moving face; the stand-in one looks where portraits have it.
VIDEO_MODELS="$MODELS"
VIDEO_NOTE="stand-in models"
if [ -n "${REAL:-}" ]; then
  VIDEO_MODELS="$REAL"
  VIDEO_NOTE="real YuNet detector, stand-ins for the rest"
fi
log "swapping the face of $SOURCE into every frame of $CLIP"
"$KESTRIX" --models "$VIDEO_MODELS" ${REAL:+--detector yunet} swap-video "$SOURCE" "$CLIP" "$OUT/clip-swapped.mp4"
RESULTS+=("$OUT/clip-swapped.mp4   (video with its sound; $VIDEO_NOTE; the input clip is $CLIP)")

log "done. Output:"
for r in "${RESULTS[@]}"; do log "  $r"; done
log "Try also: $KESTRIX --models $MODELS --help"
log "The web page: $KESTRIX serve --models $MODELS   (open the URL it prints; Ctrl-C stops)"
