#!/usr/bin/env bash
# Runs the README's shell blocks, in order, in one bash with job control (as a person
# types them into an interactive shell). Every shell block carries one of three marks
# on the line before it:
#   <!-- readme-check: run -->                 run in a scratch directory that looks
#       like a fresh checkout after the README's set-up: links to the tracked files
#       and to the host build already made (scripts/test_all.sh has just built it);
#   <!-- readme-check: run in the checkout --> run at the top of the checkout itself,
#       for blocks that configure or use a build tree (CMake ties a build tree to the
#       path of its sources, so a linked copy cannot use it);
#   <!-- readme-check: not run: REASON -->     not run here, for the reason given.
# Fails when a shell block has no mark or a command of a block fails.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
no_arguments "$0" "$@"
cd "$(dirname "$0")/.."
repo=$PWD
# The benchmarks and the instruction counts take most of it: about 8 minutes here.
timeout_s=${README_CHECK_TIMEOUT:-1800}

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
  awk -v repo="$repo" -v work="$scratch/work" '
    $0 == "<!-- readme-check: run -->" { mark = "scratch"; next }
    $0 == "<!-- readme-check: run in the checkout -->" { mark = "checkout"; next }
    /^<!-- readme-check: not run: .+ -->$/ { mark = "skip"; next }
    inside {
      if ($0 ~ /^ *```$/) {
        inside = 0
        if (where == "checkout") print "cd \047" work "\047"
      } else if (where != "skip") {
        print substr($0, indent + 1)
      }
      next
    }
    other { if ($0 ~ /^ *```/) other = 0; next }
    /^ *```(sh|bash)$/ {
      if (mark == "") {
        printf "README.md:%d: a shell block without a readme-check mark\n", NR > "/dev/stderr"
        unmarked = 1
        mark = "skip"
      }
      inside = 1; where = mark; mark = ""; indent = index($0, "`") - 1
      if (where != "skip") {
        n++
        printf "echo \"=== README block %d (README.md line %d)\"\n", n, NR
        if (where == "checkout") print "cd \047" repo "\047"
      }
      next
    }
    /^ *```/ { other = 1 }
    { mark = "" }
    END { if (unmarked) exit 1 }
  ' README.md
} >"$session"
count=$(grep -c '^echo "=== README block' "$session" || true)
if ((count == 0)); then
  echo "check_readme: no block of README.md is marked to run" >&2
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
