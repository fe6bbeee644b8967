#!/usr/bin/env bash
# Program streams as DVD camcorders write them: 10 s, a navigation pack in front of every GOP (the
# tests put their camera packs there), PAL with AC-3 and NTSC with MP2 and B pictures; and a
# thumbnail with EXIF values for the .THM side-file tests.
set -euo pipefail
out=${1:?usage: make-ps.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
# The tests' variants (camera packs injected) are made again from the new files on first use.
# A fixed thread count: the MPEG-2 encoder's slices follow it, so the files are the same on any machine.
rm -rf ps-variants

"${FF[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=500:sample_rate=48000 -t 10 -threads 8 \
  -target pal-dvd -aspect 4:3 -f dvd ps_pal.MOD &
"${FF[@]}" -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=700:sample_rate=48000 -t 10 -threads 8 \
  -target ntsc-dvd -bf 2 -aspect 16:9 -c:a mp2 -b:a 224k -f dvd ps_ntsc.MOD &
"${FF[@]}" -f lavfi -i testsrc2=size=160x120:rate=1 -frames:v 1 -threads 1 ps_thumb.jpg &
wait

# EXIF as a camcorder's thumbnail carries it.
exiftool -q -overwrite_original -DateTimeOriginal='2010:06:12 09:08:07' -ExposureTime=1/250 -FNumber=2.8 \
  -ExposureProgram#=2 -GainControl#=1 -SubjectDistance=3.2 -WhiteBalance#=0 -LightSource#=10 ps_thumb.jpg
mv ps_thumb.jpg ps_thumb.THM

# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in ps_pal.MOD ps_ntsc.MOD; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
