#!/usr/bin/env bash
# Installs what is missing, builds from the "ci" preset (warnings are errors) and runs every test label.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
preset="${MAVREN_PRESET:-ci}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
ctest --preset "$preset" -j "$(nproc)" --timeout 600 "$@"
# The fuzz targets' seed corpora, replayed once each under the sanitizers (a fixed crash stays fixed).
scripts/fuzz.sh 0
