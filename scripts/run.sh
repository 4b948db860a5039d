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
# A socket file left by an earlier run must not be taken for this one's.
rm -f "$socket"
build/default/proxy/app/emulated/tensorgate_emulated -c build/default/proxy/app/emulated/tensorgate_emulated.yaml --chips 2 &
daemon=$!
trap 'kill -INT "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
for _ in $(seq 300); do
  [ -S "$socket" ] && break
  kill -0 "$daemon" 2>/dev/null || { echo "run.sh: the daemon ended before serving $socket" >&2; exit 1; }
  sleep 0.1
done
[ -S "$socket" ] || { echo "run.sh: the daemon does not serve $socket" >&2; exit 1; }
demo=0
build/default/testing/demo_client/tensorgate_demo_client "$socket" || demo=$?
echo "run.sh: the demo client ended with status $demo; the daemon keeps serving $socket (Ctrl-C stops it)"
wait "$daemon" || true
exit "$demo"
