#!/usr/bin/env bash
# HDV camera files: 1080-line and 720-line MPEG-2 transport streams made by ffmpeg (audio kept close to the
# pictures it belongs to, as a camcorder writes it), into which the helper hdv_aux.py puts what a
# camcorder writes beside the pictures: one auxiliary packet of camera packs per anchor picture (1080) or
# per group of pictures (720), a PCR-only packet per picture, and a program map that lists both. Variants
# for damaged and unusual files follow.
set -euo pipefail
out=${1:?usage: make-hdv.sh OUTDIR}
cd "$out"
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
here=$(cd "$(dirname "$0")" && pwd)
# The files are remade when this script changes, so it names the helper's version.
helper="$here/hdv_aux.py"
helper_sha1=3735fd64a131c3d0b940f6609b79c5e1242119f7
[ "$(sha1sum "$helper" | cut -d' ' -f1)" = "$helper_sha1" ] ||
  { echo "hdv_aux.py changed: put its sha1 into make-hdv.sh" >&2; exit 1; }

# The 1080 sources come from one ffmpeg and one picture source. The burn-in sources are black below the
# picture's top two thirds, where the texts are drawn: the drawn rows are then the texts alone. Their bit
# rate is held up as a camera's is: the player takes a file for HDV from its first 3 MB.
hdv1080() { # name seconds [extra ffmpeg output options]
  local name=$1 secs=$2
  shift 2
  src+=(-map 0:v -map 1:a -t "$secs"
    -c:v mpeg2video -b:v 25M -maxrate 25M -bufsize 9781248 -g 15 -bf 2 -flags +ilme+ildct -top 1 -aspect 16:9
    -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x810 -streamid 1:0x814 -mpegts_pmt_start_pid 0x81 "$@" -threads 1 "$name.src.m2t")
}
src=("${FF[@]}" -f lavfi -i testsrc2=size=1440x1080:rate=30000/1001 -f lavfi -i sine=sample_rate=48000)
hdv1080 hdv1080 10
hdv1080 hdv1080_short 2
hdv1080 hdv1080_b 2 -output_ts_offset 50
hdv1080 hdv1080_band 2 -vf drawbox=x=0:y=720:w=iw:h=360:color=black:t=fill -minrate 25M
"${src[@]}" &
"${FF[@]}" -f lavfi -i testsrc2=size=1280x720:rate=60000/1001 -f lavfi -i sine=sample_rate=48000 -t 4 \
  -c:v mpeg2video -b:v 19M -maxrate 19M -bufsize 9781248 -g 6 -bf 2 -aspect 16:9 -timecode '01:23:45;12' \
  -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E -threads 1 hdv720.src.m2t &
"${FF[@]}" -f lavfi -i testsrc2=size=1280x720:rate=30000/1001 -f lavfi -i sine=sample_rate=48000 -t 2 \
  -vf drawbox=x=0:y=480:w=iw:h=240:color=black:t=fill \
  -c:v mpeg2video -b:v 19M -minrate 19M -maxrate 19M -bufsize 9781248 -g 6 -bf 2 -aspect 16:9 \
  -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid 0:0x1000 -streamid 1:0x1002 -mpegts_pmt_start_pid 0x6E -threads 1 hdv720_band.src.m2t &
wait

python3 "$helper" 1080 hdv1080.src.m2t hdv1080.m2t &
python3 "$helper" 1080 hdv1080_short.src.m2t hdv1080_short.m2t &
python3 "$helper" 1080 hdv1080_b.src.m2t hdv1080_b.m2t &
python3 "$helper" 1080 hdv1080_short.src.m2t hdv1080_garbage.m2t garbage &
python3 "$helper" 720 hdv720.src.m2t hdv720.m2t &
# Camera time codes that count the pictures from 00:00:00;00; in the first file the auxiliary packets take
# every form a camera may give them, in the second all have the usual adaptation field.
python3 "$helper" 1080 hdv1080_band.src.m2t hdv1080_mixed.m2t mixed zero &
python3 "$helper" 1080 hdv1080_band.src.m2t hdv1080_room.m2t zero &
python3 "$helper" 720 hdv720_band.src.m2t hdv720_30p.m2t zero seconds 30p &
wait
rm -f ./*.src.m2t

# 192-byte slots: a 4-byte prefix before every packet.
python3 - hdv1080_short.m2t hdv1080_192.m2t <<'PY'
import struct, sys
data = open(sys.argv[1], "rb").read()
with open(sys.argv[2], "wb") as f:
    for i in range(0, len(data) - 187, 188):
        f.write(struct.pack(">I", i // 188 * 1000) + data[i:i + 188])
PY
# Two recordings joined: the second starts 50 seconds later on the stream clock.
cat hdv1080_short.m2t hdv1080_b.m2t > hdv1080_joined.m2t
# Cut in half in the middle of a packet.
head -c $(( $(stat -c %s hdv1080_short.m2t) / 2 / 188 * 188 + 94 )) hdv1080_short.m2t > hdv1080_cut.m2t
# Too short to be a recording, and no transport stream at all (noise, the same every time).
head -c 48127 hdv1080_short.m2t > hdv_head.m2t
python3 -c 'import random, sys; random.seed(61440); sys.stdout.buffer.write(random.randbytes(61440))' > hdv_random.m2t

# ffprobe finds the video, the audio and the camera-data stream (type 0xA0 has no codec it knows) in both,
# and in the 1080 file one data packet per anchor picture (the count's first line, read to the end so that
# ffprobe never writes into a closed pipe). Counting anchors needs no B picture decoded.
for f in hdv1080.m2t:0x811 hdv720.m2t:0xf02; do
  streams=$(ffprobe -v error -show_entries stream=codec_type,id -of csv=p=0 "${f%%:*}" | tr '\n' ' ')
  case "$streams" in
    *"video,"*"audio,"*"unknown,${f##*:}"*) ;;
    *) echo "ffprobe sees '$streams' in ${f%%:*}" >&2; exit 1 ;;
  esac
done
anchors=$(ffprobe -v error -skip_frame bidir -select_streams v -show_entries frame=pict_type -of csv=p=0 hdv1080.m2t | grep -c -E '^[IP]')
aux=$(ffprobe -v error -count_packets -select_streams 2 -show_entries stream=nb_read_packets -of csv=p=0 hdv1080.m2t | awk 'NF && !n++')
[ "$anchors" = "$aux" ] || { echo "hdv1080.m2t: $aux camera packets for $anchors anchors" >&2; exit 1; }

# Sound against picture: two seconds of white noise (no stretch of it repeats, so a shift, a lost or a
# repeated sound frame shows against FFmpeg's decode), the first sound frame starting before the first
# picture as ffmpeg's muxer puts it; the shutter changes within each file. One file for each picture rate
# HDV has: 1080 lines at 29.97 and (with the short camera payload) 25 pictures a second, 720 lines at
# 59.94 and 29.97.
noise='anoisesrc=sample_rate=48000:amplitude=0.4:seed=7'
sync_media() { # name size rate gop video-pid audio-pid pmt-pid [extra ffmpeg output options]
  local name=$1 size=$2 rate=$3 gop=$4 vpid=$5 apid=$6 pmt=$7
  shift 7
  "${FF[@]}" -f lavfi -i "testsrc2=size=$size:rate=$rate" -f lavfi -i "$noise" -t 2 \
    -c:v mpeg2video -b:v 25M -minrate 25M -maxrate 25M -bufsize 9781248 -g "$gop" -bf 2 -aspect 16:9 "$@" \
    -c:a mp2 -ac 2 -b:a 384k -f mpegts -muxdelay 0.02 -streamid "0:$vpid" -streamid "1:$apid" \
    -mpegts_pmt_start_pid "$pmt" -threads 1 "$name.src.m2t"
}
sync_media hdvsync1080 1440x1080 30000/1001 15 0x810 0x814 0x81 -flags +ilme+ildct -top 1 &
sync_media hdvsync1080_25 1440x1080 25 12 0x810 0x814 0x81 -flags +ilme+ildct -top 1 &
sync_media hdvsync720 1280x720 60000/1001 6 0x1000 0x1002 0x6E &
sync_media hdvsync720_30p 1280x720 30000/1001 6 0x1000 0x1002 0x6E &
wait
python3 "$helper" 1080 hdvsync1080.src.m2t hdvsync1080.m2t shutter &
python3 "$helper" 1080 hdvsync1080_25.src.m2t hdvsync1080_25.m2t 25p short shutter &
python3 "$helper" 720 hdvsync720.src.m2t hdvsync720.m2t seconds shutter &
python3 "$helper" 720 hdvsync720_30p.src.m2t hdvsync720_30p.m2t 30p seconds shutter &
wait
rm -f ./hdvsync*.src.m2t
