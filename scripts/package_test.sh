#!/usr/bin/env bash
# Builds the Debian package from the release build and checks it without
# installing it: what it would put where, with which modes, the unit
# (verified against the unpacked tree), and the packaged binary run from
# there. Nothing on this machine is installed, changed or removed, so it is
# safe where the agent really runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && rm -f linux-agent_*.deb && cpack -G DEB >/dev/null)
deb=$(ls "$build"/linux-agent_*.deb)
echo "package test: built $deb"

root=$(mktemp -d /tmp/package-test.XXXXXX)
trap 'rm -rf "$root"' EXIT
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$root/DEBIAN"

for f in /usr/bin/linux-agent /usr/lib/systemd/system/linux-agent.service \
         /etc/linux-agent/agent.json.example /usr/share/doc/linux-agent/README.md; do
  [[ -e "$root$f" ]] || fail "missing $f"
done
# The modes as the package records them (and dpkg would set them).
mode() { dpkg-deb -c "$deb" | awk -v p="./${1#/}" '$6 == p || $6 == p "/" { print $1 }'; }
[[ $(mode /etc/linux-agent) == drwx------ ]] || fail "/etc/linux-agent is not mode 700"
[[ $(mode /etc/linux-agent/agent.json.example) == -rw------- ]] || fail "example config is not mode 600"
[[ ! -e "$root/etc/linux-agent/agent.json" ]] || fail "the package must not install a live configuration"
grep -qx /etc/linux-agent/agent.json.example "$root/DEBIAN/conffiles" || fail "the example config is not a conffile"
# Installed but not enabled or started: no maintainer script does either.
if compgen -G "$root/DEBIAN/*inst" >/dev/null && grep -Eq 'systemctl|deb-systemd' "$root"/DEBIAN/*inst; then
  fail "a maintainer script enables or starts the unit"
fi

# Verified inside the unpacked tree, so that ExecStart names the packaged
# binary; the units it refers to (sysinit.target, ...) are this machine's.
cp -an /usr/lib/systemd/system/. "$root/usr/lib/systemd/system/"
systemd-analyze --root="$root" verify /usr/lib/systemd/system/linux-agent.service \
  || fail "systemd-analyze verify found faults in the unit"

set +e
"$root/usr/bin/linux-agent" -help 2>"$build/help.txt"
status=$?
set -e
[[ $status -eq 0 ]] || fail "linux-agent -help exited $status"
grep -q -- "-config string" "$build/help.txt" || fail "usage listing lacks -config"
echo "package test: ok"
