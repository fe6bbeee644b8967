#!/usr/bin/env bash
# AVCHD clips for the burn-in jobs: camera metadata in every picture (a date that steps each second), at
# the rates and sizes the output chains treat apart - 1080i 29.97 with AC-3, 1080p50 with stereo LPCM,
# 720x576 50p and 1080p 23.976 with AC-3. (1080p25 with AC-3 or LPCM is the job clips' avchdjobs_*.)
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchdburn.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)

src() { # name size rate seconds audio-codec extra-video-options...
  local name=$1 size=$2 rate=$3 seconds=$4 audio=$5
  shift 5
  "${FF[@]}" -f lavfi -i "testsrc2=size=$size:rate=$rate" -f lavfi -i sine=frequency=1000:sample_rate=48000 \
    -t "$seconds" -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 \
    -x264-params aud=1:8x8dct=1 "$@" -bsf:v filter_units=remove_types=6 -c:a "$audio" -ac 2 \
    -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 "$name"
}
src avchdburn_src_2997i.ts 1920x1080 30000/1001 1.2 ac3 -flags +ildct+ilme -top 1 &
src avchdburn_src_50p.ts 1920x1080 50 1 pcm_bluray &
src avchdburn_src_576p50.ts 720x576 50 1 ac3 &
src avchdburn_src_23976.ts 1920x1080 24000/1001 0.5 ac3 &
wait
"${clip[@]}" avchdburn_src_2997i.ts avchdburn_2997i.m2ts --rate 30000/1001 &
"${clip[@]}" avchdburn_src_50p.ts avchdburn_50p.m2ts --rate 50/1 &
"${clip[@]}" avchdburn_src_576p50.ts avchdburn_576p50.m2ts --rate 50/1 &
"${clip[@]}" avchdburn_src_23976.ts avchdburn_23976.m2ts --rate 24000/1001 &
wait
rm -f avchdburn_src_*.ts
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchdburn_2997i.m2ts avchdburn_50p.m2ts avchdburn_576p50.m2ts avchdburn_23976.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
