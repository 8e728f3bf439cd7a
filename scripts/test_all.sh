#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: host, host with
# ASan+UBSan, the threaded daemon tests under TSan, the armv7 build under
# qemu-arm, and a bounded libFuzzer run.
set -euo pipefail
cd "$(dirname "$0")/.."

fuzz_seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh

step() { printf '\n=== %s ===\n' "$*"; }

for preset in host armv7 host-asan host-tsan; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "test: $preset"
  ctest --preset "$preset"
done

step "fuzz: ${fuzz_seconds}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
bash scripts/run_fuzzers.sh build/fuzz "$fuzz_seconds"

step "all tests passed"
