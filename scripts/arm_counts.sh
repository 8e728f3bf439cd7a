#!/usr/bin/env bash
# ARM instruction counts of the image routines and the record codec: builds the
# counted programs with the armv7 preset and the log reader with the host preset,
# runs each program under qemu-arm with its execution log going through a FIFO into
# the reader, and prints one table per program.
#
#   scripts/arm_counts.sh [--profile N] [--validate] [program...]
#
# program: arm_count_image, arm_count_codec (default: both). --profile N prints the
# N functions with the most instructions in each region. --validate also counts
# with one instruction per block (qemu-arm -singlestep) and reports whether both
# ways give the same figures.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"

profile=0
validate=0
programs=()
while (($#)); do
  case "$1" in
    --profile)
      [[ ${2-} =~ ^[1-9][0-9]{0,3}$ ]] ||
        usage_error "$0" "option '--profile' takes a whole number from 1 to 9999"
      profile=$2
      shift 2
      ;;
    --validate) validate=1; shift ;;
    -h | --help) script_help "$0"; exit 0 ;;
    arm_count_image | arm_count_codec) programs+=("$1"); shift ;;
    -*) usage_error "$0" "unknown option '$1'" ;;
    *) usage_error "$0" "unknown program '$1' (arm_count_image or arm_count_codec)" ;;
  esac
done
cd "$(dirname "$0")/.."
((${#programs[@]})) || programs=(arm_count_image arm_count_codec)

jobs=${JOBS:-$(nproc)}
[[ -f build/armv7/CMakeCache.txt ]] || cmake --preset armv7 >/dev/null
[[ -f build/host/CMakeCache.txt ]] || cmake --preset host >/dev/null
cmake --build build/armv7 -j "$jobs" --target "${programs[@]}" >/dev/null
cmake --build build/host -j "$jobs" --target arm_count_trace arm_count_log_buffer >/dev/null

reader=build/host/bench/arm/arm_count_trace
buffer=$(realpath build/host/bench/arm/libarm_count_log_buffer.so)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# count PROGRAM [QEMU_FLAGS...]: prints the reader's output for one run.
count() {
  local program=$1
  shift
  local binary=build/armv7/bench/arm/$program
  local begin end
  begin=$(nm "$binary" | awk '$3 == "arm_count_begin" { print $1 }')
  end=$(nm "$binary" | awk '$3 == "arm_count_end" { print $1 }')
  rm -f "$work/log"
  mkfifo "$work/log"
  "$reader" --begin "$begin" --end "$end" --labels "$work/labels" "$@" "$work/log" \
    >"$work/counts" &
  local reader_pid=$!
  LD_PRELOAD=$buffer qemu-arm "${qemu_flags[@]}" -d in_asm,exec,nochain -D "$work/log" \
    "$binary" >"$work/labels"
  wait "$reader_pid"
  cat "$work/counts"
}

for program in "${programs[@]}"; do
  printf '\n%s (instructions per unit)\n' "$program"
  qemu_flags=()
  if ((profile > 0)); then count "$program" --profile "$profile"; else count "$program"; fi
  if ((validate)); then
    count "$program" --raw >"$work/blocks"
    qemu_flags=(-singlestep)
    count "$program" --raw >"$work/single"
    if cmp -s "$work/blocks" "$work/single"; then
      echo "validated: the same counts with one instruction per block"
    else
      echo "MISMATCH between block and single-step counts:" >&2
      paste "$work/blocks" "$work/single" >&2
      exit 1
    fi
  fi
done
