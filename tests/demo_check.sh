#!/usr/bin/env bash
# Runs the demo for a few seconds against the binaries in BUILD_DIR and
# checks that journal entries (the first message the demo writes among
# them), audit lines and heartbeats reached the server, that the demo said
# on stopping how many events of each source the server received, and that
# it left nothing running.
set -euo pipefail
build=$1
src=$(cd "$(dirname "$0")/.." && pwd)
out=$(mktemp)
trap 'rm -f "$out"' EXIT

bash "$src/scripts/demo.sh" --bin "$build" --seconds 8 >"$out" 2>&1 || {
  cat "$out"; echo "demo_check: the demo failed"; exit 1; }

journal=$(grep -c '^[0-9:]* journald  linux-agent-demo: demo message' "$out" || true)
audit=$(grep -c '^[0-9:]* auditd    auditd: ' "$out" || true)
heartbeats=$(grep -c '^[0-9:]* heartbeat ' "$out" || true)
echo "demo_check: journal events $journal, audit events $audit, heartbeats $heartbeats"
if ((journal < 1 || audit < 2 || heartbeats < 1)); then
  cat "$out"
  echo "demo_check: too few events"
  exit 1
fi
grep -q '^[0-9:]* journald  linux-agent-demo: demo message 1 from logger$' "$out" || {
  cat "$out"; echo "demo_check: the first demo message did not arrive"; exit 1; }
grep -q 'shutting down...' "$out" || { cat "$out"; echo "demo_check: no shutdown line"; exit 1; }
# The summary is the demo's last line, and counts what the server showed.
shown_journal=$(grep -c '^[0-9:]* journald  ' "$out" || true)
shown_audit=$(grep -c '^[0-9:]* auditd    ' "$out" || true)
summary="demo: the server received $((shown_journal + shown_audit)) events: journald $shown_journal, auditd $shown_audit"
[[ $(tail -n 1 "$out") == "$summary" ]] || {
  cat "$out"; echo "demo_check: the last line is not: $summary"; exit 1; }
if pgrep -f "$build/agents/linux/linux-agent" >/dev/null || pgrep -f "$build/tools/event-server" >/dev/null; then
  echo "demo_check: the demo left processes running"
  exit 1
fi
echo "demo_check: ok"
