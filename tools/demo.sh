#!/usr/bin/env bash
# Builds the plugin and runs its main job against the simulated cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh
echo "The program is not yet runnable."
