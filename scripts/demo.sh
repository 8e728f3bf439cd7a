#!/usr/bin/env bash
# Sets up the machine, builds the host preset and shows the tally daemon doing its
# whole job: the daemon with the bundled sample configuration in a temporary
# directory, the developer collector, a burst of client traffic, a filter from the
# collector reaching a client, and the shutdown on SIGINT.
set -euo pipefail
source "$(dirname "$0")/script_cli.sh"
no_arguments "$0" "$@"
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset host >/dev/null
cmake --build --preset host -j "$(nproc)"

bin=$PWD/build/host
work=$(mktemp -d)
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The sample configuration, with another collector port if DEMO_PORT says so.
port=${DEMO_PORT:-$(sed -n 's/.*"relay_port": *\([0-9]*\).*/\1/p' daemon/config.sample.json)}
sed "s/\"relay_port\": *[0-9]*/\"relay_port\": $port/" daemon/config.sample.json >"$work/config.json"
step() { printf '\n=== %s ===\n' "$*"; }
wait_for() {  # wait_for SECONDS COMMAND...: polls every 0.1 s
  local tries=$(($1 * 10)); shift
  until "$@"; do
    tries=$((tries - 1))
    if ((tries <= 0)); then echo "demo: timed out waiting for: $*" >&2; return 1; fi
    sleep 0.1
  done
}

step "collector on 127.0.0.1:$port"
mkfifo "$work/filters"
"$bin/tools/collector/tally_collector" "$port" <"$work/filters" >"$work/collector.out" \
  2>"$work/collector.err" &
pids+=($!)
exec 3>"$work/filters"  # the collector's standard input: filters typed by this script
wait_for 5 grep -q "listening" "$work/collector.err"
cat "$work/collector.err"

step "tally_daemon with $work/config.json"
cat "$work/config.json"
(cd "$work" && LOGCAT_FILE="$work/logcat" exec "$bin/daemon/tally_daemon" 2>"$work/daemon.err") &
daemon=$!
pids+=("$daemon")
wait_for 10 test -S "$work/tally.sock"
wait_for 10 grep -q "daemon connected" "$work/collector.err"
echo "daemon $daemon listening on $work/tally.sock, connected to the collector"

step "a client that stays connected for filters (source dashboard)"
"$bin/tools/client/tally_client" --socket "$work/tally.sock" --source dashboard --listen 4 \
  '{"Name":"ui.frames","LI1":60}' >"$work/dashboard.out" 2>&1 &
dashboard=$!
sleep 1

step "a burst of records from three clients"
for source in modem wifi gps; do
  for i in 1 2 3 4 5; do
    printf '{"Name":"%s.signal","DI1":"%s","LI1":%d,"LI5":%d.5,"RI6":40}\n' "$source" "$source" "$i" "$i"
  done | "$bin/tools/client/tally_client" --socket "$work/tally.sock" --source "$source" --batch 5 \
    >"$work/$source.out" 2>&1
  echo "$source: $(grep -c '^ack {"success":true' "$work/$source.out") of 5 records acknowledged"
done
echo "one record that fails validation (RI6 must be 0, 3, 5 or 40):"
"$bin/tools/client/tally_client" --socket "$work/tally.sock" --source broken \
  '{"Name":"bad.record","RI6":7}' | sed 's/^/  /'
wait_for 5 bash -c "[ \$(grep -c . '$work/collector.out') -ge 16 ]"

step "a filter typed at the collector"
echo '{"NC":10,"ND":20,"NE":30}' >&3
wait "$dashboard" || true
wait_for 5 grep -q "sent filter" "$work/collector.err"
grep "sent filter" "$work/collector.err"

step "records received by the collector"
cat "$work/collector.out"

step "what the client dashboard received"
cat "$work/dashboard.out"

step "SIGINT to the daemon"
kill -INT "$daemon"
status=0
wait "$daemon" || status=$?
echo "tally_daemon exit status: $status"

step "the daemon's log (Android log stand-in), main lines"
grep -E "Starting tally daemon|Loaded configuration|Connection established|Accepting connection|Invalid payload|Received filter|Updated filter|shutdown|Shutdown complete" \
  "$work/logcat" || true
if [[ -s "$work/daemon.err" ]]; then
  step "the daemon's standard error (Shutdown cannot reach the actors of closed connections)"
  cat "$work/daemon.err"
fi
