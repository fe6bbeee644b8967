#!/usr/bin/env bash
# A 1440x1080 MPEG-2 video elementary stream with a sequence display extension in every sequence header
# (three GOPs), for the program-stream display-size fixer.
set -euo pipefail
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=1440x1080:rate=25 -frames:v 15 \
  -c:v mpeg2video -b:v 4M -g 5 -bf 2 -seq_disp_ext always -aspect 16:9 -f mpeg2video -threads 1 psh_1080.m2v
