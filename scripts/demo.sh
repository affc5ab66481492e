#!/usr/bin/env bash
# The agent's main job, on this machine: starts the development event server
# on loopback and the agent shipping the host's journal and an audit log to
# it, writes real records into both, and shows each event and heartbeat as
# it arrives. Ctrl-C stops everything this script started and says how many
# events of each source the server received.
#
#   bash scripts/demo.sh                  install, build the agent and the
#                                         event server, run until Ctrl-C
#   bash scripts/demo.sh --seconds 10     stop by itself after 10 seconds
#   bash scripts/demo.sh --bin DIR        use binaries already built in DIR
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=0
bin=""
while (($#)); do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --bin) bin=$2; shift 2 ;;
    *) echo "usage: $0 [--seconds N] [--bin BUILD_DIR]" >&2; exit 2 ;;
  esac
done

if [[ -z "$bin" ]]; then
  bash scripts/deps.sh
  echo "demo: building the agent and the event server into build/release"
  if ! bash scripts/build.sh release linux-agent event-server; then
    echo "demo: the build failed (its errors are above)" >&2
    exit 1
  fi
  bin=build/release
fi
agent=$bin/agents/linux/linux-agent
server=$bin/tools/event-server

work=$(mktemp -d /tmp/linux-agent-demo.XXXXXX)
pids=()
journald_pid=""
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ -n "$journald_pid" ]]; then
    kill "$journald_pid" 2>/dev/null || true
    wait "$journald_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'stop_and_report; exit 130' INT
trap 'stop_and_report; exit 143' TERM
agent_pid=""

# Stops the agent (it sends what it still holds), then says what the server
# received, by source.
stop_and_report() {
  trap - INT TERM
  if [[ -n "$agent_pid" ]]; then
    kill -TERM "$agent_pid" 2>/dev/null || true
    wait "$agent_pid" 2>/dev/null || true
    agent_pid=""
  fi
  [[ -f "$work/events.jsonl" ]] || return 0
  local journal audit
  journal=$(grep -c '"Channel":"journald"' "$work/events.jsonl" || true)
  audit=$(grep -c '"Channel":"auditd"' "$work/events.jsonl" || true)
  echo "demo: the server received $((journal + audit)) events: journald $journal, auditd $audit"
}

wait_for() {  # wait_for SECONDS TEST...
  local deadline=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < deadline)) || { echo "demo: timed out waiting for: $*" >&2; return 1; }
    sleep 0.1
  done
}

# The journal: use the host's journald, or start one where none runs (as on
# build machines and containers).
journal_socket=/run/systemd/journal/socket
if ! pgrep -x systemd-journal >/dev/null; then
  mkdir -p /run/systemd/journal
  # Without CAP_AUDIT_CONTROL: a journald that has it turns the kernel's
  # auditing off for the whole machine.
  setpriv --bounding-set=-audit_control,-audit_read /lib/systemd/systemd-journald &
  journald_pid=$!
  wait_for 10 test -S "$journal_socket"
  echo "demo: started systemd-journald (none was running)"
fi

# The event server, on a free loopback port. It and the agent run in
# sessions of their own, so that Ctrl-C reaches only this script, which
# stops the agent before the server.
echo "demo: starting the event server"
echo demo-key >"$work/api-key"
setsid "$server" --listen 127.0.0.1:0 --port-file "$work/port" --api-key-file "$work/api-key" \
  --events-out "$work/events.jsonl" --print --quiet &
pids+=($!)
wait_for 10 test -s "$work/port"
port=$(cat "$work/port")

# The audit log: the host's own when it exists and can be read; otherwise a
# demo log that receives audit lines while the demo runs.
audit_log=/var/log/audit/audit.log
if [[ -r "$audit_log" ]]; then
  echo "demo: following the host's audit log $audit_log"
else
  audit_log=$work/audit.log
  : >"$audit_log"
  (
    serial=1000
    while :; do
      now=$(date +%s.%3N)
      serial=$((serial + 1))
      printf 'type=SYSCALL msg=audit(%s:%d): arch=c000003e syscall=59 success=yes exit=0 a0=55d1 a1=55d2 a2=55d3 a3=0 items=2 ppid=%d pid=%d auid=1000 uid=0 gid=0 euid=0 comm="ls" exe="/usr/bin/ls" key="demo"\n' \
        "$now" "$serial" "$$" "$RANDOM" >>"$audit_log"
      printf 'type=USER_LOGIN msg=audit(%s:%d): pid=%d uid=0 auid=1000 ses=3 msg='"'"'op=login acct="demo" exe="/usr/sbin/sshd" hostname=? addr=127.0.0.1 terminal=ssh res=success'"'"'\n' \
        "$now" "$((serial + 1))" "$RANDOM" >>"$audit_log"
      serial=$((serial + 1))
      sleep 1
    done
  ) &
  pids+=($!)
  echo "demo: writing demo audit lines to $audit_log"
fi

cat >"$work/agent.json" <<JSON
{
  "server_url": "http://127.0.0.1:$port",
  "api_key": "demo-key",
  "agent_id": "demo-$(hostname)",
  "batch_size": 100,
  "batch_interval_seconds": 1,
  "heartbeat_interval_seconds": 5,
  "enable_journald": true,
  "enable_auditd": true,
  "auditd_log_path": "$audit_log",
  "journal_reader": "native"
}
JSON

# Journal entries, through journald's own socket (a journald started by hand
# makes no /dev/log link).
demo_log() { logger -u /run/systemd/journal/dev-log -t linux-agent-demo "$1"; }

# A first start follows the journal from its newest entry on, so the
# journal must hold one, and the demo's messages must come after the agent
# has taken its place.
demo_log "demo starting"
wait_for 10 sh -c 'journalctl -q -t linux-agent-demo -n 1 | grep -q "demo starting"'

echo "demo: starting the agent"
setsid "$agent" -config "$work/agent.json" -state "$work/state.json" &
agent_pid=$!
pids+=("$agent_pid")
wait_for 10 grep -qs '"journald_cursor"' "$work/state.json"

(
  n=0
  while :; do
    n=$((n + 1))
    demo_log "demo message $n from logger"
    sleep 2
  done
) &
pids+=($!)

echo "demo: event server on http://127.0.0.1:$port, agent pid $agent_pid; Ctrl-C to stop"
if ((seconds > 0)); then
  sleep "$seconds"
  stop_and_report
else
  wait "$agent_pid" || true
  agent_pid=""
  stop_and_report
fi
