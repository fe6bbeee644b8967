#!/usr/bin/env bash
# Program streams for the family's extraction and repair jobs: a 4:3 stream with sequence display
# extensions, AC-3 at 32 kHz, and LPCM of 16 and 24 bits.
set -euo pipefail
out=${1:?usage: make-psexp.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
V=(-f lavfi -i testsrc2=size=720x480:rate=30000/1001)
# The three NTSC streams come from one ffmpeg and one picture source; input 1 is a 600 Hz tone, input 2 a
# 900 Hz one.
"${FF[@]}" "${V[@]}" -f lavfi -i sine=frequency=600:sample_rate=48000 -f lavfi -i sine=frequency=900:sample_rate=48000 \
  -map 0:v -map 1:a -t 3 -target ntsc-dvd -aspect 4:3 -seq_disp_ext always -f dvd -threads 1 psx_dispext.MOD \
  -map 0:v -map 2:a -t 3 -target ntsc-dvd -aspect 4:3 -c:a pcm_dvd -f dvd -threads 1 psx_lpcm16.MOD \
  -map 0:v -map 2:a -t 3 -target ntsc-dvd -aspect 4:3 -c:a pcm_dvd -sample_fmt s32 -f dvd -threads 1 psx_lpcm24.MOD &
"${FF[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=800:sample_rate=32000 -t 3 \
  -target pal-dvd -aspect 16:9 -c:a ac3 -ar 32000 -b:a 192k -f dvd -threads 1 psx_ac3_32k.MOD &
wait
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in psx_*.MOD; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
