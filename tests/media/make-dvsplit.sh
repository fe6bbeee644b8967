#!/usr/bin/env bash
# Test media of the DV splitter and the metadata modifier: two recordings of 2.4 s (60 frames) in one raw
# DV file, the second from an earlier timecode (a new tape) and a later date, and its type-2 AVI.
set -euo pipefail
cd "${1:?usage: make-dvsplit.sh OUTDIR}"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
# Both recordings come from one ffmpeg and one picture source.
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=550:sample_rate=48000" \
  -map 0:v -map 1:a -t 2.4 -target pal-dv -metadata creation_time=2022-06-01T10:00:00 -timecode 10:00:00:00 -threads 1 split_a.dv \
  -map 0:v -map 1:a -t 2.4 -target pal-dv -metadata creation_time=2022-07-15T18:30:00 -timecode 09:00:00:00 -threads 1 split_b.dv
cat split_a.dv split_b.dv > split_ab.dv
rm -f split_a.dv split_b.dv
"${FF[@]}" -i split_ab.dv -map 0:v -map 0:a -c:v copy -c:a pcm_s16le split_ab_type2.avi
ffprobe -v error -show_format split_ab_type2.avi >/dev/null
