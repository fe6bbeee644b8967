#!/usr/bin/env bash
# Short program streams for the burn-in and overlay jobs: DVD-style (a navigation pack in front of GOPs,
# where the tests put camera packs) at the rates and sizes the output rules turn on: 50 fps 576 lines,
# 1080 lines at 29.97 and 59.94, 23.976, AC-3 at 32 kHz and 24-bit LPCM.
set -euo pipefail
out=${1:?usage: make-psburn.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
dvd() { # name size rate seconds audio-options... [-- video-options...]
  local name=$1 size=$2 rate=$3 secs=$4
  shift 4
  "${FF[@]}" -f lavfi -i "testsrc2=size=$size:rate=$rate" -f lavfi -i "sine=frequency=600:sample_rate=48000" \
    -map 0:v -map 1:a -t "$secs" -c:v mpeg2video -b:v 4M -maxrate 9M -bufsize 1835k -g 12 "$@" \
    -f dvd -muxrate 10080000 -packetsize 2048 -threads 1 "$name"
}
dvd psb_50p.MOD 720x576 50 2 -c:a ac3 -b:a 192k &
dvd psb_1080i.MOD 1920x1080 30000/1001 1 -c:a ac3 -b:a 192k -flags +ilme+ildct -b:v 8M -maxrate 15M &
dvd psb_1080p60.MOD 1920x1080 60000/1001 1 -c:a ac3 -b:a 192k -b:v 8M -maxrate 15M &
dvd psb_24p.MOD 720x480 24000/1001 1 -c:a ac3 -b:a 192k &
# The two 25 fps PAL streams come from one ffmpeg and one picture source.
pal=(-c:v mpeg2video -b:v 4M -maxrate 9M -bufsize 1835k -g 12 -threads 1)
mux=(-f dvd -muxrate 10080000 -packetsize 2048)
"${FF[@]}" -f lavfi -i "testsrc2=size=720x576:rate=25" -f lavfi -i "sine=frequency=600:sample_rate=48000" \
  -map 0:v -map 1:a -t 2 "${pal[@]}" -c:a ac3 -ar 32000 -b:a 128k "${mux[@]}" psb_ac3_32k.MOD \
  -map 0:v -map 1:a -t 1 "${pal[@]}" -c:a pcm_dvd -sample_fmt s32 -b:v 2M -maxrate 6M "${mux[@]}" psb_lpcm24.MOD &
wait
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in psb_*.MOD; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
