#!/usr/bin/env bash
# A DVD-style program stream with B pictures (two between references, open GOPs of 12), for the burn-in
# tests that match each drawn picture with its own frame information: pictures are decoded out of the
# order their frame information arrives in.
set -euo pipefail
out=${1:?usage: make-psrace.sh OUTDIR}
cd "$out"
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=720x576:rate=25" \
  -f lavfi -i "sine=frequency=600:sample_rate=48000" -t 2 -c:v mpeg2video -b:v 4M -maxrate 9M -bufsize 1835k \
  -g 12 -bf 2 -c:a ac3 -b:a 192k -f dvd -muxrate 10080000 -packetsize 2048 -threads 1 psr_bframes.MOD
ffprobe -v error -show_format psr_bframes.MOD >/dev/null || { echo "ffprobe cannot read psr_bframes.MOD" >&2; exit 1; }
