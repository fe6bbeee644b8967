#!/usr/bin/env bash
# Installs what the project needs, builds the sanitized test configuration and runs every test; each step
# prints its wall-clock and processor time.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/cpu-time.sh
timed "install" bash scripts/install-deps.sh
jobs=${VOKT_JOBS:-$(nproc)}
# Without line tables (VOKT_DEBUG_INFO=OFF) the compile is a fifth cheaper; a sanitizer report still
# names the functions.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Test -DVOKT_BUILD_TESTS=ON -DVOKT_DEBUG_INFO=OFF >/dev/null
# The test media are made beside the build: the maker waits on one ffmpeg after another for much of its
# time, which the build's compiles fill. The tests' own set-up step then finds them made.
media_log=build/test/make-test-media.log
(TZ=UTC bash tests/media/make-test-media.sh build/test/test-media >"$media_log" 2>&1) &
media=$!
build_status=0
timed "build" cmake --build build/test -j "$jobs" || build_status=$?
timed "test media (made during the build)" wait "$media" ||
  { tail -20 "$media_log" >&2; echo "making the test media failed; the tests' set-up tries again" >&2; }
[ "$build_status" -eq 0 ] || exit "$build_status"
# The fuzz build (README) links the modules opened at run time without clang's sanitizer runtimes, which
# only its programs carry. Linking the two modules in that configuration here takes half a minute on two
# processors; a fuzz program would compile the platform library once more, over a minute more.
fuzz_modules()
{
  { cmake -S . -B build/fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVOKT_FUZZ=ON &&
    cmake --build build/fuzz -j "$jobs" --target vokt_audiodevice vokt_mappage; } >build/fuzz-modules.log 2>&1 ||
    { tail -30 build/fuzz-modules.log >&2; echo "the fuzz build's modules do not link" >&2; return 1; }
}
timed "fuzz build's modules" fuzz_modules
cd build/test
# Tests spend part of their time waiting (pictures played in real time, tools they start): on two
# processors, two at a time left a fifth of the processor time unused. One more than the processors fills it.
test_jobs=${VOKT_TEST_JOBS:-$((jobs + 1))}
timed "tests" ctest --output-on-failure -j "$test_jobs" "$@"
