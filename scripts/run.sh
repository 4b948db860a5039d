#!/usr/bin/env bash
# Installs what is missing, builds what the main job runs and runs it: the
# daemon built with emulated chips (tensorgate_emulated), two chips, serving
# /tmp/tensorgate.sock, and the demo client against it, which loads a fixture
# model, runs a sync and an async inference and prints each status and
# whether the outputs match the reference function. The daemon writes its
# log to a file (named at the end) and then keeps serving in the foreground;
# stop it with Ctrl-C. The exit status is the demo client's when the daemon
# stops. The other programs, the tests and the benchmarks are built by
# scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake --preset default
echo "run.sh: building the daemon and the demo client (the first build takes a few minutes)"
# The daemon's configuration is written by the configure step; its firmware
# images and log information are targets the daemon depends on.
cmake --build --preset default -j "$(nproc)" --target tensorgate_emulated tensorgate_demo_client
export TENSORGATE_PID_FILE="${TENSORGATE_PID_FILE:-/tmp/tensorgate.pid}"
socket=/tmp/tensorgate.sock
log="$PWD/build/default/tensorgate_emulated.log"
# The daemon takes over a socket file nobody accepts on and refuses one that
# another daemon serves, so the file is left to it; only a socket file made
# after this start is this daemon's.
socket_id() { stat -c '%i %.9Z' "$socket" 2>/dev/null || true; }
before=$(socket_id)
build/default/proxy/app/emulated/tensorgate_emulated -c build/default/proxy/app/emulated/tensorgate_emulated.yaml --chips 2 \
  >"$log" 2>&1 &
daemon=$!
trap 'kill -INT "$daemon" 2>/dev/null || true; wait "$daemon" 2>/dev/null || true' EXIT
trap 'exit 130' INT TERM
serving=false
for _ in $(seq 300); do
  if [ -S "$socket" ] && [ "$(socket_id)" != "$before" ]; then serving=true; break; fi
  if ! kill -0 "$daemon" 2>/dev/null; then
    status=0
    wait "$daemon" || status=$?
    tail -n 20 "$log" >&2
    echo "run.sh: the daemon ended with status $status before serving $socket (the end of its log, above, says why)" >&2
    exit 1
  fi
  sleep 0.1
done
$serving || { echo "run.sh: the daemon does not serve $socket (its log: $log)" >&2; exit 1; }
demo=0
build/default/testing/demo_client/tensorgate_demo_client "$socket" || demo=$?
echo "run.sh: the demo client ended with status $demo; the daemon keeps serving $socket (Ctrl-C stops it)"
echo "run.sh: the daemon's log: $log"
wait "$daemon" || true
exit "$demo"
