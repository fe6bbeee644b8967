#!/usr/bin/env bash
# Raw YUY2 and NV12 pictures for the YUY2/NV12-to-RGB converter, each with the BGR24 picture that
# swscale makes of it with the converter's arithmetic (BT.709 limited range to full range, chroma
# interpolated horizontally, sited on the left sample). The converter gives each NV12 chroma row to
# its two picture rows as it is, so swscale first repeats the rows (point sampling) there too.
set -euo pipefail
FF=(ffmpeg -nostdin -hide_banner -loglevel error -y)
ORACLE="scale=in_color_matrix=bt709:in_range=tv:out_range=pc:flags=bilinear+full_chroma_int+accurate_rnd:in_h_chr_pos=0,format=bgr24"

# One ffmpeg makes every picture and its BGR24 picture (starting one costs more than a picture): each
# source's chosen frame is split into the raw picture and the oracle's conversion of it.
inputs=() graph="" outs=() n=0
picture() { # name size pix_fmt start-frame [source]
  local rows=""
  [ "$3" = nv12 ] && rows="scale=flags=neighbor,format=yuv422p,"
  inputs+=(-f lavfi -i "${5:-testsrc2}=size=$2:rate=25")
  graph+="[$n:v]select=eq(n\\,$4),format=$3,split[raw$n][cv$n];[cv$n]$rows${ORACLE}[bgr$n];"
  outs+=(-map "[raw$n]" -frames:v 1 -f rawvideo "$1.$3" -map "[bgr$n]" -frames:v 1 -f rawvideo "$1.$3.bgr24")
  n=$((n + 1))
}
picture csc_1080 1920x1080 yuyv422 30
picture csc_1080 1920x1080 nv12 30
picture csc_720 1280x720 nv12 12
# The two fields of an interlaced picture, each a progressive 4:2:0 picture of its own (and unlike the
# other, so chroma taken from the wrong field shows).
picture csc_field0 1920x540 nv12 40
picture csc_field1 1920x540 nv12 0 smptehdbars
"${FF[@]}" "${inputs[@]}" -filter_complex "${graph%;}" "${outs[@]}"
