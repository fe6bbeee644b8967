#!/usr/bin/env bash
# Test media of the MP4/MOV player: audio kinds, moov placement, an edit list that starts with an empty
# edit, long and 24 fps clips for the second steps, and damaged or unsupported files. Run in the media folder.
set -euo pipefail
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
SRC=(-f lavfi -i testsrc2=size=320x240:rate=25)
H264=(-c:v libx264 -preset ultrafast -pix_fmt yuv420p -threads 1)

# One ffmpeg writes the 320x240 movies from one picture source and two tones, 440 Hz (input 1) and 880 Hz
# (input 2): starting one costs more than these short encodes.
# Audio kinds: 16-bit big-endian PCM ('twos'), AC-3, MP3, and two mono 'sowt' tracks (440 Hz left, 880 Hz
# right), both enabled (FFmpeg leaves a second track of a kind disabled unless it is a default one).
# H.264 with B-frames, the movie box before the media data (faststart.mp4); a fragmented movie (samples in
# 'moof' boxes, none in the movie box); and a plain one.
AV=(-map 0:v -map 1:a)
"${FF[@]}" "${SRC[@]}" -f lavfi -i sine=frequency=440:sample_rate=48000 -f lavfi -i sine=frequency=880:sample_rate=48000 \
  "${AV[@]}" -t 1 "${H264[@]}" -c:a pcm_s16be twos.mov \
  "${AV[@]}" -t 1 "${H264[@]}" -c:a ac3 -b:a 192k ac3.mp4 \
  "${AV[@]}" -t 1 "${H264[@]}" -c:a libmp3lame mp3.mp4 \
  -map 0:v -map 1:a -map 2:a -t 1 "${H264[@]}" -c:a pcm_s16le -ac 1 -disposition:a:0 default -disposition:a:1 default \
  mono2.mov \
  "${AV[@]}" -t 2 "${H264[@]}" -g 12 -bf 2 -c:a aac -movflags +faststart faststart.mp4 \
  -map 0:v -t 1 "${H264[@]}" -movflags frag_keyframe+empty_moov frag.mp4 \
  "${AV[@]}" -t 2 "${H264[@]}" -bf 0 -c:a aac plain.mp4 &
# 70 s at 29.97 and 1 s at 24 frames per second, for steps of seconds and minutes.
"${FF[@]}" -f lavfi -i testsrc2=size=160x120:rate=30000/1001 -t 70 "${H264[@]}" -g 30 long2997.mp4 &
"${FF[@]}" -f lavfi -i testsrc2=size=160x120:rate=24 -t 1 "${H264[@]}" f24.mp4 &
# Audio only.
"${FF[@]}" -f lavfi -i sine=sample_rate=48000 -t 1 -c:a aac audio.m4a &
wait

# The video track starts 0.4 s into the movie: its edit list begins with an empty edit.
"${FF[@]}" -i plain.mp4 -itsoffset 0.4 -i plain.mp4 -map 1:v -map 0:a -c copy edit.mp4

# A clip cut without re-encoding 1.3 s in: it keeps the pictures from the key frame before the cut, and its
# edit lists show the media from the cut on. Its copy cut_end.mp4 has the video's edit end 0.12 s (three
# frames) before its media does, as an editor's trim of the end leaves it.
"${FF[@]}" -ss 1.3 -i faststart.mp4 -c copy cut.mp4
python3 - <<'PY'
import struct
data = bytearray(open('cut.mp4', 'rb').read())
at = data.find(b'elst')  # the video track's, the first track
version, count = data[at + 4], struct.unpack_from('>I', data, at + 8)[0]
assert version == 0 and count == 1
duration = struct.unpack_from('>I', data, at + 12)[0]
struct.pack_into('>I', data, at + 12, duration - 120)  # in the movie's time scale of 1000
open('cut_end.mp4', 'wb').write(data)
PY

# Damaged files: media data cut after 60 % (movie box first), and a cut inside the movie box (at the end).
size=$(stat -c %s faststart.mp4)
head -c $((size * 6 / 10)) faststart.mp4 > truncated.mp4
size=$(stat -c %s plain.mp4)
head -c $((size - 600)) plain.mp4 > cutmoov.mp4
printf 'This is a text file, not a movie.\n%.0s' $(seq 1 200) > text.mp4

# NMEA cues with altitude ($GPGGA beside $GPRMC), one without a fix (status V), one in the south-west.
cat > nmea_gga.srt <<'SRT'
1
00:00:00,000 --> 00:00:01,000
$GPRMC,083015.25,A,3345.123,S,15112.456,E,010.0,270.0,010224,,*00
$GPGGA,083015.25,3345.123,S,15112.456,E,1,08,0.9,123.4,M,0.0,M,,*00

2
00:00:01,000 --> 00:00:02,000
$GPRMC,083016.25,V,3345.130,S,15112.460,E,010.0,270.0,010224,,*00

3
00:00:02,000 --> 00:00:03,000
$GPRMC,083017.25,A,0000.500,S,00001.250,W,000.5,005.5,010224,,*00
$GPGGA,083017.25,0000.500,S,00001.250,W,1,08,0.9,-12.0,M,0.0,M,,*00
SRT
"${FF[@]}" "${SRC[@]}" -i nmea_gga.srt -t 3 -map 0:v -map 1:s "${H264[@]}" -c:s mov_text \
  -metadata creation_time=2024-02-01T08:30:15Z nmea_gga.mov

# DV in MOV with the movie's creation time in its header.
"${FF[@]}" -i dv625.dv -t 1 -map 0:v -map 0:a -c:v copy -c:a pcm_s16le -metadata creation_time=2020-09-10T11:12:13Z \
  dv625_dated.mov

# DV50 frames (288000 bytes) in a track tagged as 25 Mbit/s DV: more than a DV25 frame buffer holds. FFmpeg
# writes the DV50 tag whatever it is asked: the movie box comes first and its tag is rewritten.
"${FF[@]}" -f lavfi -i testsrc=size=720x576:rate=25 -t 0.2 -c:v dvvideo -pix_fmt yuv422p -movflags +faststart \
  -threads 1 dv50_dvpp.mov
perl -0777 -pi -e 's/dv5p/dvpp/' dv50_dvpp.mov
