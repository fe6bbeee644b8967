#!/usr/bin/env bash
# Small AVCHD clips for frame-exact stepping, with camera metadata in every picture and testsrc2's frame
# counter in every picture: one of closed groups of 12, and one cut from a longer recording of open
# groups at a later group's I-picture, so that it starts with two B-pictures that follow that I-picture in
# decode order, precede it in display order and refer to a group that is not in the file.
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchdgop.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
enc=(-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -bf 2 -c:a ac3 -b:a 192k -ac 2 -threads 1)
ts=(-f mpegts -streamid 0:0x1011 -streamid 1:0x1100)

# Closed groups; the encoder's own SEI removed (the MDPM SEI goes in front of the first slice).
"${FF[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 4 \
  "${enc[@]}" -g 12 -x264-params aud=1:8x8dct=1:keyint=12:min-keyint=12:scenecut=0:b-adapt=0 \
  -bsf:v filter_units=remove_types=6 "${ts[@]}" avchdgop_src_closed.ts &
# Open groups, the recovery-point SEI kept so that the cut finds the group's I-picture; the SEI goes when
# the stream is copied from that I-picture on.
"${FF[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 5 \
  "${enc[@]}" -x264-params aud=1:8x8dct=1:open-gop=1:keyint=12:min-keyint=12:bframes=2:scenecut=0:b-adapt=0 \
  "${ts[@]}" avchdgop_src_full.ts &
wait
"${FF[@]}" -ss 0.5 -i avchdgop_src_full.ts -map 0 -c copy -bsf:v filter_units=remove_types=6 "${ts[@]}" \
  avchdgop_src_open.ts

"${clip[@]}" avchdgop_src_closed.ts avchdgop_closed.m2ts --start '2024-03-09 12:00:58' &
"${clip[@]}" avchdgop_src_open.ts avchdgop_open.m2ts --start '2024-03-09 12:00:58' &
wait
rm -f avchdgop_src_*.ts

# The open clip really starts so: its first packet is an I-picture, the next two are shown before it and
# cannot be decoded (FFmpeg shows two pictures fewer than the file holds, the first being that I-picture).
python3 - avchdgop_open.m2ts <<'PY'
import subprocess, sys
f = sys.argv[1]
def probe(kind, entries):
    out = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", kind, "-show_entries", entries,
                          "-of", "csv=p=0", f], check=True, capture_output=True, text=True).stdout
    # Side data may follow on the line.
    return [l.split(",") for l in out.splitlines() if l[:1].isdigit()]
packets = [int(p[0]) for p in probe("-show_packets", "packet=pts")]
frames = probe("-show_frames", "frame=pts,pict_type")
if not (packets[1] < packets[0] and packets[2] < packets[0] and packets[3] > packets[0]):
    raise SystemExit(f"{f}: no two leading B-pictures: {packets[:4]}")
if int(frames[0][0]) != packets[0] or frames[0][1] != "I" or len(frames) != len(packets) - 2:
    raise SystemExit(f"{f}: FFmpeg decodes {len(frames)} of {len(packets)} pictures, first {frames[0]}")
PY
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchdgop_closed.m2ts avchdgop_open.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
