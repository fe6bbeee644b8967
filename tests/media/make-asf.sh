#!/usr/bin/env bash
# MPEG-1 layer II audio (48 kHz stereo, 192 kbit/s: 576-byte frames of 24 ms) for the WMV multiplexer.
set -euo pipefail
ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i sine=frequency=500:sample_rate=48000 -ac 2 -t 2 \
  -c:a mp2 -b:a 192k -f mp2 asf_audio.mp2
