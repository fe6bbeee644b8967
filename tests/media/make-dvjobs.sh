#!/usr/bin/env bash
# Test media of the DV file jobs: two recordings of six seconds each in one raw DV file (a scene break
# at frame 150, after more than the five seconds a burn-in shows metadata for), and its type-2 AVI.
set -euo pipefail
cd "${1:?usage: make-dvjobs.sh OUTDIR}"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
# Both recordings come from one ffmpeg and one picture source.
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=660:sample_rate=48000" \
  -map 0:v -map 1:a -t 6 -target pal-dv -metadata creation_time=2021-09-04T08:00:00 -timecode 08:00:00:00 -threads 1 jobs_a.dv \
  -map 0:v -map 1:a -t 6 -target pal-dv -metadata creation_time=2021-09-05T17:45:30 -timecode 09:30:10:00 -threads 1 jobs_b.dv
cat jobs_a.dv jobs_b.dv > dv625_scenes6.dv
rm -f jobs_a.dv jobs_b.dv
"${FF[@]}" -i dv625_scenes6.dv -map 0:v -map 0:a -c:v copy -c:a pcm_s16le dv625_scenes6_type2.avi
ffprobe -v error -show_format dv625_scenes6_type2.avi >/dev/null
