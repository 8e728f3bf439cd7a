#!/usr/bin/env bash
# Runs the README's shell blocks marked "<!-- readme-check: run -->", in order, in
# one bash with job control (as a person types them into an interactive shell), in a
# scratch directory that looks like a fresh checkout after the README's set-up: links
# to the tracked files and to the host build already made (scripts/test_all.sh has
# just built it). Fails when a command of a block fails.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
no_arguments "$0" "$@"
cd "$(dirname "$0")/.."
repo=$PWD
readonly marker='<!-- readme-check: run -->'
timeout_s=${README_CHECK_TIMEOUT:-300}

if [[ ! -f build/host/CMakeCache.txt ]]; then
  echo "check_readme: build the host preset first (cmake --preset host && cmake --build --preset host)" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/work" "$scratch/work/build"
while IFS= read -r entry; do
  ln -s "$repo/$entry" "$scratch/work/$entry"
done < <(git ls-files | cut -d/ -f1 | sort -u)
ln -s "$repo/build/host" "$scratch/work/build/host"

# Each marked block becomes one step of the session script; a step that fails stops it.
session=$scratch/session.sh
count=0
{
  echo 'set -eo pipefail'
  echo 'set -m'
  # Whatever the blocks left running in the background ends with the session.
  echo "trap 'jobs -p | xargs -r kill 2>/dev/null || true' EXIT"
  echo "trap 'exit 143' TERM"
  echo "export TMPDIR='$scratch'"
  echo "cd '$scratch/work'"
  awk -v marker="$marker" '
    $0 == marker { armed = 1; next }
    armed && /^ *```(sh|bash)$/ { inside = 1; armed = 0; indent = index($0, "`") - 1; n++;
                                  printf "echo \"=== README block %d\"\n", n; next }
    inside && /^ *```$/ { inside = 0; next }
    inside { print substr($0, indent + 1); next }
    { armed = 0 }
  ' README.md
} >"$session"
count=$(grep -c '^echo "=== README block' "$session" || true)
if ((count == 0)); then
  echo "check_readme: no block marked \"$marker\" in README.md" >&2
  exit 1
fi

# Port 7878 of the examples in a network namespace of this run, where the machine
# allows one (root), so that another collector on the machine does not answer.
runner=(bash "$session")
if unshare --net ip link set lo up 2>/dev/null; then
  runner=(unshare --net bash -c 'ip link set lo up && exec bash "$0"' "$session")
fi
status=0
timeout --kill-after=10 "$timeout_s" "${runner[@]}" </dev/null || status=$?
if ((status != 0)); then
  echo "check_readme: a README block failed (status $status); the steps above show which" >&2
  exit 1
fi
echo "check_readme: $count README blocks ran"
