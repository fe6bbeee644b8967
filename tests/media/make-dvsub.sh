#!/usr/bin/env bash
# Test media of the DV subtitle and track exports: DV in a MOV beside an NMEA text track (the common
# media's nmea.srt, three $GPRMC fixes one second apart). Run in the media folder.
set -euo pipefail
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
"${FF[@]}" -i dv625.dv -i nmea.srt -map 0:v -map 0:a -map 1:s -c:v copy -c:a pcm_s16le -c:s mov_text dv625_nmea.mov
ffprobe -v error -show_format dv625_nmea.mov >/dev/null
