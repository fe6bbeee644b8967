#!/usr/bin/env bash
# AVCHD clips with camera metadata (MDPM) in every picture, laid out as camcorders write them:
# 1080-line H.264 with B-frames, PCR on PID 0x1001, AC-3 or LPCM audio, 192-, 188- and 204-byte
# packets, a joined clip whose time stamps jump, and clips carrying the camera fixtures' records.
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchd.sh OUTDIR}
cd "$out"
here=$(cd "$(dirname "$0")" && pwd)
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
fixtures=${VOKT_FIXTURES:-$here/../../../shared/fixtures}
# The clips are remade when this script changes, so it names the helper's version.
helper_sha1=8ba84e28e0f57a4af05ae5093288765cbf834788
[ "$(sha1sum "$here/avchd_clip.py" | cut -d' ' -f1)" = "$helper_sha1" ] ||
  { echo "avchd_clip.py changed: put its sha1 into make-avchd.sh" >&2; exit 1; }

# Sources: H.264 High with access-unit delimiters that name the picture type, no SEI of the
# encoder's own (the MDPM SEI goes in front of the first slice), GOPs of 12 with two B-frames.
# One ffmpeg encodes all three from one picture source (starting one costs more than a short encode).
source "$here/lib-avchd.sh"
src=("${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000)
enc avchd_src_ac3.ts 3 ac3 -b:a 256k
enc avchd_src_lpcm.ts 2 pcm_bluray
enc avchd_src_short.ts 1 ac3 -b:a 192k
"${src[@]}"

"${clip[@]}" avchd_src_ac3.ts avchd_mdpm.m2ts &
"${clip[@]}" avchd_src_ac3.ts avchd_mdpm.ts --packet 188 &
"${clip[@]}" avchd_src_ac3.ts avchd_mdpm_204.ts --packet 204 --junk 5 &
"${clip[@]}" avchd_src_lpcm.ts avchd_mdpm_lpcm.m2ts --start '2024-02-28 23:59:59' --zone 0x2a &
"${clip[@]}" avchd_src_ac3.ts avchd_nomdpm.m2ts --mdpm none &
# Two recordings joined: the second one's clock starts far from where the first one ended (and,
# in the second file, exactly three frames after the first one's last picture).
"${clip[@]}" avchd_src_short.ts join_a.m2ts --start '2024-06-01 10:00:00' --pts-base 900000 &
"${clip[@]}" avchd_src_short.ts join_b.m2ts --start '2024-06-01 10:05:00' --pts-base 45000000 --gps-base -33 &
"${clip[@]}" avchd_src_short.ts join_c.m2ts --start '2024-06-01 10:00:01' --pts-base $((900000 + 24 * 3600 + 3 * 3600)) &
wait
cat join_a.m2ts join_b.m2ts > avchd_joined.m2ts
cat join_a.m2ts join_c.m2ts > avchd_joined3.m2ts
python3 - join_a.m2ts.json join_b.m2ts.json avchd_joined.m2ts.json join_a.m2ts.json join_c.m2ts.json avchd_joined3.m2ts.json <<'PY'
import json, sys
a = sys.argv[1:]
for k in (0, 3):
    one, two = json.load(open(a[k])), json.load(open(a[k + 1]))
    one["frames"] += two["frames"]
    json.dump(one, open(a[k + 2], "w"))
PY
rm -f join_*.m2ts join_*.json

# Clips whose every picture carries the MDPM record of a camera fixture (when the fixtures are here).
for f in canon_fxp_7packets.mts panasonic_hmc151_42packets.MTS; do
  if [ -f "$fixtures/avchd/$f" ]; then
    "${clip[@]}" avchd_src_short.ts "avchd_fixture_${f%%_*}.m2ts" --mdpm "$fixtures/avchd/$f"
  fi
done

# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchd_mdpm.m2ts avchd_mdpm.ts avchd_mdpm_lpcm.m2ts avchd_nomdpm.m2ts avchd_joined.m2ts avchd_joined3.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - || { echo "ffmpeg cannot read the clips" >&2; exit 1; }
rm -f avchd_src_lpcm.ts
