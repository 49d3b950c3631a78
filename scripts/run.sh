#!/usr/bin/env bash
# Installs what is missing, builds the client and starts it (with a private X display when none is set).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target mavren-client
client=build/default/mavren-client
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a dbus-run-session -- "$client" "$@"
fi
exec "$client" "$@"
