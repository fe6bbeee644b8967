#!/usr/bin/env bash
# AVCHD clips for the jobs (export, sound, job source): camera metadata in every picture, as
# avchd_clip.py lays clips out, with AC-3 or stereo LPCM sound, and one clip behind two bytes of
# junk (192-byte packets found by the stride search at offset 2), and a 29.97 clip.
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchdjobs.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)

# The two 25 fps sources come from one ffmpeg and one picture source (starting one costs more than a
# short encode).
source "$here/lib-avchd.sh"
src=("${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000)
enc avchdjobs_src_ac3.ts 2 ac3 -b:a 192k
enc avchdjobs_src_lpcm.ts 2 pcm_bluray
"${src[@]}" &
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=30000/1001 -f lavfi -i sine=frequency=1000:sample_rate=48000 \
  -t 1.3 -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 \
  -x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a ac3 -b:a 192k -ac 2 \
  -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 avchdjobs_src_2997.ts &
wait
"${clip[@]}" avchdjobs_src_ac3.ts avchdjobs_ac3.m2ts --start '2024-03-31 01:59:58' &
"${clip[@]}" avchdjobs_src_ac3.ts avchdjobs_junk2.m2ts --junk 2 &
"${clip[@]}" avchdjobs_src_lpcm.ts avchdjobs_lpcm2.m2ts &
"${clip[@]}" avchdjobs_src_2997.ts avchdjobs_2997.m2ts --rate 30000/1001 --start '2024-07-04 12:00:00' &
wait
rm -f avchdjobs_src_*.ts
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchdjobs_ac3.m2ts avchdjobs_junk2.m2ts avchdjobs_lpcm2.m2ts avchdjobs_2997.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
