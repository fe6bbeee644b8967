#!/usr/bin/env bash
# Inputs of the MP4 burn-in job whose rates or sizes the output types must change: 50 pictures a second (MPG
# for DVD halves it), 15 a second with mono sound (MPG for DVD converts it to 29.97, the sound to stereo), and
# a 1920x1080 H.264 clip (coded as 1088 lines). Run in the media folder.
set -euo pipefail
out=${1:?usage: make-mp4burn.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
H264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1)

# One ffmpeg writes the three (starting one costs more than these short encodes).
"${FF[@]}" -f lavfi -i testsrc2=size=640x360:rate=50 -f lavfi -i sine=sample_rate=48000 \
  -f lavfi -i testsrc2=size=320x240:rate=15 -f lavfi -i sine=sample_rate=22050 -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -map 0:v -map 1:a -t 1 "${H264[@]}" -c:a aac -metadata creation_time=2022-03-04T05:06:07Z burn50.mp4 \
  -map 2:v -map 3:a -t 1 "${H264[@]}" -c:a aac -ac 1 -metadata creation_time=2022-03-04T05:06:07Z burn15.mp4 \
  -map 4:v -t 0.24 "${H264[@]}" -metadata creation_time=2022-03-04T05:06:07Z burn1080.mp4
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in burn50.mp4 burn15.mp4 burn1080.mp4; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }

# DV in MOV with two scenes of 135 frames each (the recording dates jump between them).
"${FF[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i testsrc=size=720x576:rate=25 \
  -f lavfi -i sine=sample_rate=48000 \
  -map 0:v -map 2:a -t 5.4 -target pal-dv -metadata creation_time=2024-05-18T14:30:15 -timecode 10:00:00:00 -threads 1 burn_scene_a.dv \
  -map 1:v -map 2:a -t 5.4 -target pal-dv -metadata creation_time=2024-05-20T09:00:00 -timecode 11:00:00:00 -threads 1 burn_scene_b.dv
cat burn_scene_a.dv burn_scene_b.dv > burn_scenes.dv
"${FF[@]}" -i burn_scenes.dv -map 0:v -map 0:a -c:v copy -c:a pcm_s16le -metadata creation_time=2024-05-18T14:30:15Z \
  dvscenes.mov
rm -f burn_scene_a.dv burn_scene_b.dv burn_scenes.dv
ffprobe -v error -show_format dvscenes.mov >/dev/null || { echo "ffprobe cannot read dvscenes.mov" >&2; exit 1; }
