#!/usr/bin/env bash
# AVCHD clips for seeking and stepping at the rates whose frames are no whole number of 90 kHz ticks:
# 720p 59.94 and 1080p 23.976, camera metadata in every picture, groups of 12 with two B-frames.
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchdseek.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)

src() { # name size rate seconds
  "${FF[@]}" -f lavfi -i "testsrc2=size=$2:rate=$3" -f lavfi -i sine=frequency=1000:sample_rate=48000 \
    -t "$4" -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 \
    -x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 256k -ac 2 \
    -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 "$1"
}
src avchdseek_src_5994.ts 1280x720 60000/1001 2 &
src avchdseek_src_23976.ts 1920x1080 24000/1001 3 &
wait
"${clip[@]}" avchdseek_src_5994.ts avchdseek_5994.m2ts --rate 60000/1001 &
"${clip[@]}" avchdseek_src_23976.ts avchdseek_23976.m2ts --rate 24000/1001 &
wait
rm -f avchdseek_src_*.ts
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchdseek_5994.m2ts avchdseek_23976.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
