#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in build/fuzz and runs each on its seed corpus for
# the given number of seconds (default 600); targets named after the seconds run alone, in that order. With 0
# it only replays the seed corpora, once each, as CI does.
# MAVREN_FUZZ_PARALLEL=N runs N targets at a time (default 1), each writing to build/fuzz/logs/<target>.log;
# the runs are niced, as they share the machine.
# New inputs the fuzzer finds go to build/fuzz/corpus/<target>, never into the committed seeds; a crash
# leaves its input in build/fuzz/crashes/ and fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
jobs="${MAVREN_FUZZ_JOBS:-4}"
parallel="${MAVREN_FUZZ_PARALLEL:-1}"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target mavren_fuzz -- -j"$jobs"
if [ "$seconds" -eq 0 ]; then
  exec ctest --test-dir build/fuzz -L fuzz --output-on-failure -j "$jobs"
fi
targets=("${@:2}")
if [ "${#targets[@]}" -eq 0 ]; then
  for seeds in fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
mkdir -p build/fuzz/crashes build/fuzz/logs

run_one() {
  local target="$1"
  local work="build/fuzz/corpus/$target"
  mkdir -p "$work"
  nice -n 10 build/fuzz/fuzz/"fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/crashes/$target-" "$work" "fuzz/corpus/$target"
}

status=0
running=0
for target in "${targets[@]}"; do
  if [ "$parallel" -le 1 ]; then
    echo "== fuzz_$target for ${seconds}s"
    run_one "$target" || status=1
    continue
  fi
  if [ "$running" -ge "$parallel" ]; then
    wait -n || status=1
    running=$((running - 1))
  fi
  echo "== fuzz_$target for ${seconds}s: build/fuzz/logs/$target.log"
  run_one "$target" >"build/fuzz/logs/$target.log" 2>&1 &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || status=1
  running=$((running - 1))
done
exit "$status"
