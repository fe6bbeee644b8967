# Sourced by the AVCHD topics. enc appends to the array `src` one output of the kind of H.264 stream an
# AVCHD camera writes (access-unit delimiters that name the picture type, no SEI of the encoder's own,
# GOPs of 12 with two B-frames), from input 0's pictures and input 1's sound, on one encoder thread (the
# encoder's bytes follow its thread count).
enc() { # name seconds audio-codec [extra audio options]
  src+=(-map 0:v -map 1:a -t "$2" -c:v libx264 -preset ultrafast -profile:v high -level 4.0 -pix_fmt yuv420p -g 12
    -bf 2 -x264-params aud=1:8x8dct=1 -bsf:v filter_units=remove_types=6 -c:a "$3" "${@:4}" -ac 2
    -f mpegts -streamid 0:0x1011 -streamid 1:0x1100 -threads 1 "$1")
}
