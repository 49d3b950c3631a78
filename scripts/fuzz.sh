#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in build/fuzz and runs each on its seed corpus for
# the given number of seconds (default 600). With 0 it only replays the seed corpora, once each, as CI does.
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>, never into the committed seeds; a crash
# leaves its input in build/fuzz/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
jobs="${MAVREN_FUZZ_JOBS:-4}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target mavren_fuzz -- -j"$jobs"
if [ "$seconds" -eq 0 ]; then
  exec ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
mkdir -p build/fuzz/crashes
status=0
for seeds in fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  echo "== fuzz_$target for ${seconds}s"
  build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$target-" "$work" "$seeds" || status=1
done
exit "$status"
