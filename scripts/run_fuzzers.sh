#!/usr/bin/env bash
# Runs every libFuzzer target of a build for a bounded time, seeded from its
# corpus under tests/fuzz/corpus/<target>. Usage: run_fuzzers.sh BUILD_DIR SECONDS
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
case "${1-}" in
  -h | --help) script_help "$0"; exit 0 ;;
esac
(($# == 2)) || usage_error "$0" "expected BUILD_DIR and SECONDS"
[[ -d $1 ]] || usage_error "$0" "BUILD_DIR '$1' is not a folder"
[[ $2 =~ ^[1-9][0-9]{0,5}$ ]] || usage_error "$0" "SECONDS '$2' is not a whole number from 1 to 999999"
build_dir=$1
seconds=$2
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

targets=$(find "$build_dir" -type f -perm -u+x -name 'fuzz_*' | sort)
if [[ -z "$targets" ]]; then
  echo "run_fuzzers: no fuzz targets in $build_dir"
  exit 0
fi
for target in $targets; do
  name=$(basename "$target")
  corpus="$work/$name"
  mkdir -p "$corpus"
  seeds="$source_dir/tests/fuzz/corpus/$name"
  [[ -d "$seeds" ]] && cp -r "$seeds/." "$corpus/"
  echo "fuzz: $name for ${seconds}s"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    "$corpus" 2>"$work/$name.log" || { tail -n 60 "$work/$name.log"; exit 1; }
  grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
done
