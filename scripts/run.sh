#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the main job: the
# daemon built with emulated chips (tensorgate_emulated), two chips, serving
# /tmp/tensorgate.sock, and the demo client against it, which loads a fixture
# model, runs a sync and an async inference and prints each status and
# whether the outputs match the reference function. The daemon then keeps
# serving in the foreground; stop it with Ctrl-C. The exit status is the demo
# client's when the daemon stops.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
export TENSORGATE_PID_FILE="${TENSORGATE_PID_FILE:-/tmp/tensorgate.pid}"
socket=/tmp/tensorgate.sock
# The daemon takes over a socket file nobody accepts on and refuses one that
# another daemon serves, so the file is left to it; only a socket file made
# after this start is this daemon's.
socket_id() { stat -c '%i %.9Z' "$socket" 2>/dev/null || true; }
before=$(socket_id)
build/default/proxy/app/emulated/tensorgate_emulated -c build/default/proxy/app/emulated/tensorgate_emulated.yaml --chips 2 &
daemon=$!
trap 'kill -INT "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
serving=false
for _ in $(seq 300); do
  if [ -S "$socket" ] && [ "$(socket_id)" != "$before" ]; then serving=true; break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    echo "run.sh: the daemon ended with status $status before serving $socket (its log above says why)" >&2
    exit 1
  fi
  sleep 0.1
done
$serving || { echo "run.sh: the daemon does not serve $socket" >&2; exit 1; }
demo=0
build/default/testing/demo_client/tensorgate_demo_client "$socket" || demo=$?
echo "run.sh: the demo client ended with status $demo; the daemon keeps serving $socket (Ctrl-C stops it)"
wait "$daemon" || true
exit "$demo"
