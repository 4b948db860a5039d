#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the
# daemon built with emulated chips (tensorgate_emulated), two chips, in the
# foreground; it serves /tmp/tensorgate.sock. Stop it with Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
export TENSORGATE_PID_FILE="${TENSORGATE_PID_FILE:-/tmp/tensorgate.pid}"
exec build/default/proxy/app/emulated/tensorgate_emulated -c proxy/app/emulated/tensorgate_emulated.yaml --chips 2
