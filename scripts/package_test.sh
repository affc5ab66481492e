#!/usr/bin/env bash
# Builds the Debian package from the release build, installs it on this
# machine, checks what it put where, verifies the unit, runs the installed
# binary, and removes the package again. Needs root.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && rm -f linux-agent_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/linux-agent_*.deb)
echo "package test: built $deb"

dpkg -i "$deb" >/dev/null
trap 'dpkg --purge linux-agent >/dev/null 2>&1 || true' EXIT

for f in /usr/bin/linux-agent /usr/lib/systemd/system/linux-agent.service \
         /etc/linux-agent/agent.json.example /usr/share/doc/linux-agent/README.md; do
  [[ -e "$f" ]] || fail "missing $f"
done
[[ $(stat -c %a /etc/linux-agent) == 700 ]] || fail "/etc/linux-agent is not mode 700"
[[ $(stat -c %a /etc/linux-agent/agent.json.example) == 600 ]] || fail "example config is not mode 600"
[[ ! -e /etc/linux-agent/agent.json ]] || fail "the package must not install a live configuration"

# Installed but not enabled or started: nothing runs until configured.
if command -v systemctl >/dev/null && [[ -d /run/systemd/system ]]; then
  [[ $(systemctl is-enabled linux-agent 2>/dev/null || true) != enabled ]] || fail "unit is enabled"
fi

systemd-analyze verify /usr/lib/systemd/system/linux-agent.service \
  || fail "systemd-analyze verify found faults in the unit"

set +e
/usr/bin/linux-agent -help 2>"$build/help.txt"
status=$?
set -e
[[ $status -eq 0 ]] || fail "linux-agent -help exited $status"
grep -q -- "-config string" "$build/help.txt" || fail "usage listing lacks -config"
echo "package test: ok"
