#!/usr/bin/env bash
# Sets up the machine, builds the host preset and shows the main job at work.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install build/host --prefix "$stage" >/dev/null
echo "staged handset image:"
(cd "$stage" && find system -type f | sort)
