#!/usr/bin/env bash
# More AVCHD clips for the jobs, laid out as avchd_clip.py lays clips out, with camera metadata in every
# picture: one with 5.1 LPCM sound (a frame header other than the stereo one), and one whose SPS carries
# no timing information (the VUI's timing fields taken out of an x264 stream at 25 frames a second).
# Run by make-test-media.sh in the media folder.
set -euo pipefail
out=${1:?usage: make-avchdextra.sh OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
cd "$out"
clip=(python3 "$here/avchd_clip.py")
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
x264=(-c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12 -threads 1)

# Six channels, each its own tone, 16-bit 48 kHz.
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 \
  -f lavfi -i "aevalsrc=0.5*sin(2*PI*300*t)|0.5*sin(2*PI*500*t)|0.5*sin(2*PI*700*t)|0.5*sin(2*PI*90*t)|0.5*sin(2*PI*1100*t)|0.5*sin(2*PI*1300*t):c=5.1(side):s=48000" \
  -t 1 "${x264[@]}" -bf 2 -x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 \
  -af aformat=sample_fmts=s16 -c:a pcm_bluray \
  -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 avchdextra_src_lpcm6.ts &

# No timing: a raw stream (no B-frames, so its time stamps follow from the frame rate given to the remux).
"${FF[@]}" -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 "${x264[@]}" -bf 0 -x264-params aud=1:8x8dct=1 \
  -bsf:v filter_units=remove_types=6 -f h264 avchdextra_timed.h264 &
wait

python3 - avchdextra_timed.h264 avchdextra_untimed.h264 <<'PY'
import sys

def unescape(b):
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x == 3:
            zeros = 0
            continue
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)

def escape(b):
    out, zeros = bytearray(), 0
    for x in b:
        if zeros >= 2 and x <= 3:
            out.append(3)
            zeros = 0
        out.append(x)
        zeros = zeros + 1 if x == 0 else 0
    return bytes(out)

class Bits:
    def __init__(self, data):
        self.s = "".join(f"{x:08b}" for x in data)
        self.i = 0
    def u(self, n):
        v = int(self.s[self.i:self.i + n], 2) if n else 0
        self.i += n
        return v
    def ue(self):
        z = 0
        while self.s[self.i] == "0":
            z += 1
            self.i += 1
        self.i += 1
        return (1 << z) - 1 + self.u(z)

def drop_timing(rbsp):
    """The SPS (NAL header byte first) with timing_info_present_flag cleared and its 65 bits gone."""
    r = Bits(rbsp[1:])
    profile = r.u(8)
    r.u(16)
    r.ue()
    if profile in (100, 110, 122, 244, 44, 83, 86, 118, 128, 138, 139, 134, 135):
        if r.ue() == 3:
            r.u(1)
        r.ue(); r.ue(); r.u(1)
        if r.u(1):
            raise SystemExit("scaling matrices are not expected from x264 here")
    r.ue()
    poc = r.ue()
    if poc == 0:
        r.ue()
    elif poc == 1:
        raise SystemExit("picture order count type 1 is not expected from x264")
    r.ue(); r.u(1); r.ue(); r.ue()
    if not r.u(1):
        r.u(1)
    r.u(1)
    if r.u(1):
        for _ in range(4):
            r.ue()
    if not r.u(1):
        raise SystemExit("the SPS has no VUI")
    if r.u(1) and r.u(8) == 255:
        r.u(32)
    if r.u(1):
        r.u(1)
    if r.u(1):
        r.u(4)
        if r.u(1):
            r.u(24)
    if r.u(1):
        r.ue(); r.ue()
    at = r.i
    if r.s[at] != "1":
        raise SystemExit("the SPS has no timing to take out")
    bits = r.s[:at] + "0" + r.s[at + 66:]
    bits = bits.rstrip("0")[:-1] + "1"  # the stop bit again, then byte alignment
    bits += "0" * (-len(bits) % 8)
    return rbsp[:1] + bytes(int(bits[k:k + 8], 2) for k in range(0, len(bits), 8))

data = open(sys.argv[1], "rb").read()
starts = [k for k in range(len(data) - 3) if data[k:k + 3] == b"\0\0\1"]
out, prev, done = bytearray(), 0, 0
for n, k in enumerate(starts):
    end = starts[n + 1] if n + 1 < len(starts) else len(data)
    while end > k and n + 1 < len(starts) and data[end - 1] == 0:
        end -= 1  # a four-byte start code's leading zero belongs to the next unit
    if data[k + 3] & 0x1F == 7:
        out += data[prev:k + 3] + escape(drop_timing(unescape(data[k + 3:end])))
        prev = end
        done += 1
out += data[prev:]
if not done:
    raise SystemExit("no SPS found")
open(sys.argv[2], "wb").write(bytes(out))
PY
"${FF[@]}" -r 25 -f h264 -i avchdextra_untimed.h264 -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 2 \
  -map 0:v -map 1:a -c:v copy -c:a ac3 -b:a 192k -ac 2 \
  -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 avchdextra_src_untimed.ts

"${clip[@]}" avchdextra_src_lpcm6.ts avchdjobs_lpcm6.m2ts &
"${clip[@]}" avchdextra_src_untimed.ts avchdjobs_notiming.m2ts --start '2024-05-05 08:00:00' &
wait
rm -f avchdextra_*
# One ffmpeg opens them all (starting a reader per file costs more than the reading).
inputs=() maps=() n=0
for f in avchdjobs_lpcm6.m2ts avchdjobs_notiming.m2ts; do
  inputs+=(-i "$f") maps+=(-map "$n:v?" -map "$n:a?") n=$((n + 1))
done
ffmpeg -nostdin -v error "${inputs[@]}" "${maps[@]}" -t 0 -c copy -f null - ||
  { echo "ffmpeg cannot read the files made here" >&2; exit 1; }
# FFmpeg's own reading of the parameter sets: the timing really is gone, and only that.
trace=$("${FF[@]}" -loglevel trace -i avchdjobs_notiming.m2ts -map 0:v -c copy -bsf:v trace_headers -frames:v 1 \
  -f null - 2>&1)
grep -q "timing_info_present_flag *0 = 0" <<<"$trace" || { echo "avchdjobs_notiming.m2ts has timing" >&2; exit 1; }
grep -q "bitstream_restriction_flag *1 = 1" <<<"$trace" || { echo "avchdjobs_notiming.m2ts lost its VUI" >&2; exit 1; }
[ "$(ffprobe -v error -show_entries stream=channels -select_streams a -of csv=p=0 avchdjobs_lpcm6.m2ts | head -n1)" = 6 ] ||
  { echo "avchdjobs_lpcm6.m2ts is not six channels" >&2; exit 1; }
