#!/usr/bin/env bash
# Makes the project's test media with the ffmpeg command. Run once by the test set-up;
# reused while the stamps match the scripts.
set -euo pipefail
# The dates written into the media are the literal ones the tests expect, whoever runs the maker (a
# test program sets its own time zone).
export TZ=UTC
out=${1:?usage: make-test-media.sh OUTDIR}
mkdir -p "$out"
out=$(cd "$out" && pwd)
stamp="$out/.stamp"
here=$(cd "$(dirname "$0")" && pwd)
me=$(sha1sum "$0" | cut -d' ' -f1)

# Media of each topic come from scripts of their own (make-<topic>.sh beside this one), run in the
# media folder after the common media, each remade when it, the common media or the helpers they source
# (lib-<name>.sh) change.
run_topics() {
  local python_found=""
  for extra in "$here"/make-*.sh; do
    [ "$extra" = "$here/make-test-media.sh" ] && continue
    local name tstamp sum
    name=$(basename "$extra" .sh)
    tstamp="$out/.stamp-$name"
    sum=$(cat "$here/make-test-media.sh" "$extra" "$here"/lib-*.sh | sha1sum | cut -d' ' -f1)
    if [ -f "$tstamp" ] && [ "$(cat "$tstamp")" = "$sum" ]; then continue; fi
    rm -f "$tstamp"
    if [ -z "$python_found" ]; then
      # python3 may be a version manager's shim that costs about a second of processor time a start; the
      # topics start it some thirty times, so they start the interpreter it resolves to instead.
      local python_dir
      python_dir=$(python3 -c 'import os, sys; print(os.path.dirname(sys.executable))')
      [ -z "$python_dir" ] || export PATH="$python_dir:$PATH"
      python_found=1
    fi
    (cd "$out" && bash "$extra" "$out")
    echo "$sum" > "$tstamp"
  done
}

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$me" ]; then
  run_topics
  exit 0
fi
rm -f "$out"/.stamp-*
rm -f "$stamp"
cd "$out"
# Only what this run makes is checked at the end: the topics' deliberately damaged files may be here.
marker="$out/.making"
touch "$marker"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
# Every output that is encoded names its thread count: an encoder splits its work (and with it its bytes)
# by the thread count, which ffmpeg otherwise takes from the processors, so the media would differ from
# one machine to another.

# DV with real timecode and recording-date packs (raw DV is what the DV muxer writes them into). The
# 625-line files come from one ffmpeg and one picture source (starting one costs more than a short encode).
dv() { # name target timecode date seconds audio-input audio-rate
  dv625+=(-map 0:v -map "$6:a" -t "$5" -target "$2" -ar "$7" -metadata creation_time="$4" -timecode "$3" -threads 1 "$1")
}
dv625=("${FF[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000
  -f lavfi -i sine=frequency=440:sample_rate=32000)
dv dv625.dv     pal-dv 10:20:30:05 2024-05-18T14:30:15 4 1 48000
dv dv625_b.dv   pal-dv 11:00:00:00 2024-05-19T09:05:00 2 1 48000
dv dv625_32k.dv pal-dv 01:00:00:00 2022-02-28T23:59:59 2 2 32000
"${dv625[@]}" -map 0:v -t 1 -target pal-dv -aspect 16:9 -an -threads 1 dv625_wide.dv &
"${FF[@]}" -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=frequency=440:sample_rate=48000 \
  -t 4 -target ntsc-dv -ar 48000 -metadata creation_time=2023-12-31T23:59:58 -timecode 00:00:58\;00 -threads 1 dv525.dv &
wait
cat dv625.dv dv625_b.dv > dv625_scenes.dv

for f in dv625 dv525; do
  # Type-2 AVI ('dvsd' video plus PCM) and DV in MOV, remuxed so the packs survive (one process writes
  # both: starting ffmpeg costs more than a remux).
  "${FF[@]}" -i $f.dv -map 0:v -map 0:a -c:v copy -c:a pcm_s16le ${f}_type2.avi \
    -map 0:v -map 0:a -c:v copy -c:a pcm_s16le $f.mov &
done
wait

# AVCHD-like M2TS: H.264 High@4.0 + AC-3, 192-byte packets, PIDs 0x1011/0x1100.
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -bf 2 -x264-params 8x8dct=1 \
  -c:a ac3 -b:a 256k -ac 2 -f mpegts -mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 avchd.m2ts &

# HDV-like TS: MPEG-2 video + MP2 on PIDs 0x810/0x814.
"${FF[@]}" -f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -c:v mpeg2video -b:v 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 -flags +ilme+ildct -top 1 -aspect 16:9 \
  -c:a mp2 -b:a 384k -f mpegts -streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81 -threads 1 hdv.m2t &

# MPEG-2 program stream with AC-3 (2048-byte packs), as a DVD VOB and a camera MOD, and MPEG-2 in MOV: one
# ffmpeg, one picture source.
"${FF[@]}" -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=sample_rate=48000 \
  -map 0:v -map 1:a -t 2 -target pal-dvd -flags +ilme+ildct -top 1 -aspect 16:9 -timecode 00:00:10:00 -f vob -threads 1 ps.vob \
  -map 0:v -map 1:a -t 2 -target pal-dvd -c:a mp2 -b:a 224k -aspect 4:3 -f vob -threads 1 ps_mp2.mod \
  -map 0:v -map 1:a -t 2 -c:v mpeg2video -b:v 6M -c:a pcm_s16le -threads 1 mpeg2.mov &
"${FF[@]}" -f lavfi -i testsrc2=size=720x480:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -target ntsc-dvd -c:a pcm_dvd -aspect 4:3 -f vob -threads 1 ps_lpcm.mpg &

# MP4 and MOV.
"${FF[@]}" -f lavfi -i testsrc2=size=1280x720:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -c:v libx264 -preset ultrafast -profile:v main -pix_fmt yuv420p -g 25 -bf 2 -c:a aac -b:a 128k -threads 1 h264_aac.mp4 &
"${FF[@]}" -f lavfi -i testsrc2=size=640x480:rate=30000/1001 -f lavfi -i sine=sample_rate=44100 -t 2 \
  -c:v mpeg4 -q:v 4 -c:a aac -threads 1 mpeg4.mp4 &
"${FF[@]}" -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac \
  -movflags +use_metadata_tags -metadata creation_time=2021-06-12T08:15:30Z \
  -metadata com.apple.quicktime.creationdate=2021-06-12T08:15:30Z \
  -metadata com.apple.quicktime.location.ISO6709="+48.5259+002.3912/" \
  -metadata com.apple.quicktime.make=VoktCam -metadata com.apple.quicktime.model="VC-100" -threads 1 meta.mov &
# Interlaced H.264 (field-adaptive macroblocks), top field first.
"${FF[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -t 0.4 -c:v libx264 -preset ultrafast -flags +ilme+ildct \
  -x264-params tff=1 -pix_fmt yuv420p -threads 1 h264_interlaced.mp4 &
# The same metadata as QuickTime user-data items (\xA9mak, \xA9mod, \xA9xyz) instead of keys.
"${FF[@]}" -f lavfi -i testsrc2=size=160x120:rate=25 -t 0.4 -c:v libx264 -preset ultrafast -pix_fmt yuv420p \
  -metadata location="-33.8688+151.2093+012.5/" -metadata make=VoktCam -metadata model="VC-200" -threads 1 meta_udta.mov &
wait

# A MOV with an NMEA text track: subtitles whose cues are $GPRMC sentences.
cat > nmea.srt <<'SRT'
1
00:00:00,000 --> 00:00:01,000
$GPRMC,120000.00,A,4807.038,N,01131.000,E,022.4,084.4,120623,003.1,W*6A

2
00:00:01,000 --> 00:00:02,000
$GPRMC,120001.00,A,4807.040,N,01131.010,E,022.5,084.5,120623,003.1,W*6E

3
00:00:02,000 --> 00:00:03,000
$GPRMC,120002.00,A,4807.042,N,01131.020,E,022.6,084.6,120623,003.1,W*6C
SRT
"${FF[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -i nmea.srt -t 3 \
  -map 0:v -map 1:a -map 2:s -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -c:s mov_text -threads 1 nmea.mov

# Raw H.264 High@4.0 1080-line stream with access-unit delimiters and no SEI, into which tests put
# their own camera metadata before remuxing it to M2TS (no B-frames: a raw stream gives no time stamps).
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 -c:v libx264 -preset ultrafast -profile:v high \
  -level 4.0 -pix_fmt yuv420p -g 12 -bf 0 -x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 \
  -f h264 -threads 1 avchd_high.h264

# AVCHD-like M2TS with LPCM audio on PID 0x1100: stereo (5 ms frame header 03 C0) and 5.1.
lpcm=("${FF[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000)
for ch in 2 6; do
  lpcm+=(-map 0:v -map 1:a -t 1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_bluray -ac "$ch"
    -f mpegts -mpegts_m2ts_mode 1 -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 "avchd_lpcm$ch.m2ts")
done
"${lpcm[@]}" &

# Movies whose audio the MP4 reader counts as "other" (A-law), beside H.264 and beside DV.
"${FF[@]}" -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i sine=sample_rate=8000 -t 1 \
  -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a pcm_alaw -threads 1 h264_alaw.mov &
"${FF[@]}" -i dv625.dv -t 1 -map 0:v -map 0:a -c:v copy -c:a pcm_alaw dv625_alaw.mov &
wait

# Every file made here opens; one ffmpeg opens them all (starting a reader per file costs more than the
# reading).
inputs=() maps=() n=0
for f in $(find . -maxdepth 1 -newer "$marker" \( -name '*.dv' -o -name '*.avi' -o -name '*.mov' -o -name '*.mp4' \
    -o -name '*.m2ts' -o -name '*.m2t' -o -name '*.vob' -o -name '*.mod' -o -name '*.mpg' \) | sort); do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
rm -f "$marker"
echo "$me" > "$stamp"
run_topics
