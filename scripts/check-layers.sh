#!/usr/bin/env bash
# Dependencies between the source folders point one way: a folder includes only the folders listed for it
# below. A family never includes another, except that DV reads DV inside MOV through the MP4 reader.
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
declare -A allowed=(
  [platform]=""
  [foundation]="platform"
  [mp4]="platform foundation"
  [avchd]="platform foundation"
  [hdv]="platform foundation"
  [ps]="platform foundation"
  [dv]="platform foundation mp4"
  [controls]="platform foundation"
  [options]="platform foundation controls"
  [jobs]="platform foundation controls options dv mp4 avchd hdv ps"
  [map]="platform foundation controls options"
  [capture]="platform foundation controls options dv"
  [batch]="platform foundation controls options jobs dv mp4 avchd hdv ps"
  [app]="platform foundation controls options jobs dv mp4 avchd hdv ps map capture batch"
)
status=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS=: read -r file line inc; do
    top=${inc#*\"}
    top=${top%%/*}
    [ "$top" = "$dir" ] && continue
    [ -n "${allowed[$top]+x}" ] || continue   # not one of ours (Qt, FFmpeg, the system)
    if [[ " ${allowed[$dir]} " != *" $top "* ]]; then
      echo "$file:$line: $dir/ must not include $top/: $inc"
      status=1
    fi
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z0-9]+/' "$dir" --include='*.h' --include='*.cpp' || true)
done
[ $status -eq 0 ] && echo "layers: every include points down"
exit $status
