#!/usr/bin/env bash
# Installs what the project needs, builds the program (Release) and starts it on the file given,
# or on a short sample DV clip made with ffmpeg when no file is given.
set -euo pipefail
# The file named is the user's, from the folder the script was started in; the build and the program
# run in the checkout, so its name is made absolute first. Arguments that start with "-" are switches
# and are passed on as they are.
args=()
for arg in "$@"; do
  case $arg in
    -* | /* | '') ;;
    *) arg=$PWD/$arg ;;
  esac
  args+=("$arg")
done
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVOKT_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)"

if [ ${#args[@]} -eq 0 ]; then
  sample=build/release/sample/sample.dv
  if [ ! -s "$sample" ]; then
    mkdir -p "$(dirname "$sample")"
    ffmpeg -hide_banner -loglevel error -y \
      -f lavfi -i testsrc2=size=720x576:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000 -t 5 \
      -target pal-dv -metadata creation_time=2024-05-18T14:30:15 -timecode 10:20:30:00 "$sample.part"
    mv "$sample.part" "$sample"
  fi
  args=("$sample")
fi
exec build/release/app/vokt-pro "${args[@]}"
