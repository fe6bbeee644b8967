#!/usr/bin/env bash
# Inputs of the MP4 burn-in job whose rates or sizes the output types must change: 50 pictures a second (MPG
# for DVD halves it), 15 a second with mono sound (MPG for DVD converts it to 29.97, the sound to stereo), and
# a 1920x1080 H.264 clip (coded as 1088 lines). Run in the media folder.
set -euo pipefail
out=${1:?usage: make-mp4burn.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
H264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p)

"${FF[@]}" -f lavfi -i testsrc2=size=640x360:rate=50 -f lavfi -i sine=sample_rate=48000 -t 1 "${H264[@]}" \
  -c:a aac -metadata creation_time=2022-03-04T05:06:07Z burn50.mp4 &
"${FF[@]}" -f lavfi -i testsrc2=size=320x240:rate=15 -f lavfi -i sine=sample_rate=22050 -t 1 "${H264[@]}" \
  -c:a aac -ac 1 -metadata creation_time=2022-03-04T05:06:07Z burn15.mp4 &
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 0.24 "${H264[@]}" \
  -metadata creation_time=2022-03-04T05:06:07Z burn1080.mp4 &
wait
for f in burn50.mp4 burn15.mp4 burn1080.mp4; do
  ffprobe -v error -show_format "$f" >/dev/null || { echo "ffprobe cannot read $f" >&2; exit 1; }
done
