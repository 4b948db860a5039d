#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the
# tensorgate daemon in the foreground on the sample configuration (no device
# needed; it serves /tmp/tensorgate.sock). Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
export TENSORGATE_PID_FILE="${TENSORGATE_PID_FILE:-/tmp/tensorgate.pid}"
exec build/default/proxy/tensorgate -c proxy/app/tensorgate.sample.yaml
