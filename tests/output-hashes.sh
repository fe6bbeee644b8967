#!/usr/bin/env bash
# The sha256 of every output the job tests make from the test media (burn-ins, conversions, exports,
# extractions), to show a change of code leaves them byte-for-byte the same.
#
#   tests/output-hashes.sh record <build-dir> [ctest -R regex]  > list   (prints the sorted list)
#   tests/output-hashes.sh compare <before-list> <after-list>          (exit 1 when they differ)
#
# A line is "<test> <folder/file> <sha256>". Outputs of encoders that are not bit-exact from run to
# run (threaded encoding) are matched by tests/output-hashes.unstable (one extended regular expression
# a line, over "<test> <folder/file>") and get ffprobe's stream summary and frame count instead.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
programs='^(test_hdv_jobs|test_ps_jobs|test_ps_burn|test_avchd_jobs|test_dv_jobs|test_mp4|test_jobs|test_batch)(_[0-9]+)?$'

usage() { sed -n '4,5p' "$0" >&2; exit 2; }

case "${1:-}" in
record)
    [ $# -ge 2 ] || usage
    build="$(cd "$2" && pwd)"
    regex="${3:-$programs}"
    list="$(mktemp)"
    trap 'rm -f "$list"' EXIT
    probe=""
    if [ -f "$here/output-hashes.unstable" ]; then
        probe="$(grep -v '^\s*#' "$here/output-hashes.unstable" | grep -v '^\s*$' | paste -sd'|' || true)"
    fi
    # Failed tests are reported on standard error; their outputs are listed all the same.
    VOKT_OUTPUT_HASHES="$list" VOKT_OUTPUT_PROBE="$probe" \
        ctest --test-dir "$build" -R "$regex" -j2 --output-on-failure >&2 || echo "some tests failed" >&2
    LC_ALL=C sort "$list"
    ;;
compare)
    [ $# -eq 3 ] || usage
    if diff <(LC_ALL=C sort "$2") <(LC_ALL=C sort "$3"); then
        echo "the same: $(wc -l <"$2") outputs"
    else
        exit 1
    fi
    ;;
*) usage ;;
esac
