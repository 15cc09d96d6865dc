#!/usr/bin/env bash
# Builds the plugin (release build in build/release), starts the simulated Kubernetes cluster,
# runs the plugin against it over HTTPS as the framework would, submits a sample job and shows
# its status changes and console output as they arrive, then stops everything.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
bash tools/setup.sh --demo

BUILD=$ROOT/build/release
echo "== building the plugin in $BUILD"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUARVEL_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target quarvel-kubernetes-vorlent
PLUGIN=$BUILD/src/cpp/vorlent/quarvel-kubernetes-vorlent

WORK=$(mktemp -d)
SIM_PID=""
cleanup() {
  if [ -n "$SIM_PID" ] && kill -0 "$SIM_PID" 2>/dev/null; then
    kill "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT

echo "== starting the simulated cluster"
# Each pod of the demo is scheduled, starts, prints a few lines and ends within a few seconds
# (each --output is a piece of the program's output as it writes it: a line, with its newline).
(cd tools && exec /usr/bin/python3 -m simcluster --port 0 --info-file "$WORK/sim.json" \
  --pending-seconds 1 --run-seconds 3 --output-interval 0.7 \
  --output $'Hello from the simulated cluster\n' --output $'Working...\n' --output $'Done.\n') \
  >"$WORK/sim.out" 2>"$WORK/sim.err" &
SIM_PID=$!
for _ in $(seq 1 100); do
  [ -s "$WORK/sim.json" ] && break
  sleep 0.1
done
[ -s "$WORK/sim.json" ] || { echo "the simulated cluster did not start" >&2; cat "$WORK/sim.err" >&2; exit 1; }
field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$WORK/sim.json" "$1"; }
API_URL=$(field https_url)
echo "   API server at $API_URL"

# The token goes into a configuration file readable by its owner only, never onto the command
# line. QUARVEL_KUBERNETES_VORLENT_CONFIG names that file in place of
# /etc/quarvel/vorlent.kubernetes.conf (which needs root to write).
CONFIG=$WORK/vorlent.kubernetes.conf
( umask 077; printf 'api-url=%s\nauth-token=%s\n' "$API_URL" "$(field token)" >"$CONFIG" )
export QUARVEL_KUBERNETES_VORLENT_CONFIG=$CONFIG
export SSL_CERT_FILE=$(field ca_file)

echo "== submitting a sample job through the plugin"
/usr/bin/python3 tests/python/driver/quarvel_driver.py --timeout 60 \
  --image busybox:1.36 --command "echo Hello from the simulated cluster" \
  -- "$PLUGIN" --scratch-path "$WORK/scratch" --thread-pool-size 4
