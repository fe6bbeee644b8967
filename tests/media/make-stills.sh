#!/usr/bin/env bash
# Media of the still tests: the AVCHD clip of avchd_mdpm.m2ts again, its stream times starting 20 s
# later (the same pictures and records). Run by make-test-media.sh in the media folder, after
# make-avchd.sh has made the source.
set -euo pipefail
out=${1:?usage: make-stills.sh OUTDIR}
cd "$out"
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/avchd_clip.py" avchd_src_ac3.ts avchd_mdpm_late.m2ts --pts-base 1800000
ffprobe -v error -show_format avchd_mdpm_late.m2ts >/dev/null
