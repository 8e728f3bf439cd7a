#!/usr/bin/env bash
# Sets up the machine, then builds and runs every test: host, host with
# ASan+UBSan, the threaded daemon tests under TSan, the armv7 build under
# qemu-arm, the README's shell blocks, and a bounded libFuzzer run.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
no_arguments "$0" "$@"
cd "$(dirname "$0")/.."

fuzz_seconds=${FUZZ_SECONDS:-20}
jobs=${JOBS:-$(nproc)}

bash scripts/setup.sh

step() { printf '\n=== %s ===\n' "$*"; }

# Totals over every preset's ctest run, printed as the closing line.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
passed=0
failed=0
count() {
  local line total failures
  line=$(grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
  total=$(sed -E 's/.* out of ([0-9]+).*/\1/' <<<"$line")
  failures=$(sed -E 's/.*tests passed, ([0-9]+) tests failed.*/\1/' <<<"$line")
  passed=$((passed + total - failures))
  failed=$((failed + failures))
}

for preset in host armv7 host-asan host-tsan; do
  step "configure and build: $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  step "test: $preset"
  ctest --preset "$preset" | tee "$log"
  count
done

step "README: its shell blocks, as typed"
bash scripts/check_readme.sh
passed=$((passed + 1))

step "fuzz: ${fuzz_seconds}s per target"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" --target fuzzers
bash scripts/run_fuzzers.sh build/fuzz "$fuzz_seconds"

step "all tests passed"
echo "summary: $passed passed, $failed failed"
