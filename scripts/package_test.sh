#!/usr/bin/env bash
# Builds the Debian packages from the release build and checks them without
# installing them: lintian, what they would put where, with which modes, the
# hardening of the stripped binary and its separate debug symbols, the
# manual page, the unit (verified against the unpacked tree, and installed
# under another prefix), and the packaged binary run from there. Nothing on
# this machine is installed, changed or removed, so it is safe where the
# agent really runs.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

fail() { echo "package test: $*" >&2; exit 1; }

(cd "$build" && rm -f linux-agent_*.deb linux-agent-dbgsym_*.deb && cpack -G DEB >cpack.log 2>&1) \
  || { cat "$build/cpack.log"; fail "cpack failed"; }
deb=$(ls "$build"/linux-agent_*.deb)
dbgsym=$(ls "$build"/linux-agent-dbgsym_*.deb)
echo "package test: built $deb $dbgsym"

# No error and no warning, at every level lintian has; what is intended
# carries an override in the package, with its reason.
lintian --fail-on error,warning -I -E --pedantic "$deb" "$dbgsym" >"$build/lintian.txt" 2>&1 \
  || { cat "$build/lintian.txt"; fail "lintian found errors or warnings"; }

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
# ExecReload's kill, too.
cp -an /usr/bin/kill "$root/usr/bin/"
# The manual page it names is checked below, in the package (verify would
# look for it on this machine).
systemd-analyze --root="$root" verify --man=no /usr/lib/systemd/system/linux-agent.service \
  || fail "systemd-analyze verify found faults in the unit"

# Debian's hardening, as dpkg-buildflags gives it (control-flow protection
# is not among its defaults for bookworm).
hardening-check --nocfprotection "$root/usr/bin/linux-agent" >"$build/hardening.txt" \
  || { cat "$build/hardening.txt"; fail "the packaged binary lacks hardening"; }
# Stripped, with its symbols in the dbgsym package under its build id.
file -b "$root/usr/bin/linux-agent" | grep -q ', stripped' || fail "the packaged binary is not stripped"
build_id=$(readelf -n "$root/usr/bin/linux-agent" | sed -n 's/.*Build ID: //p')
debug_file=./usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
dpkg-deb -c "$dbgsym" | awk '{ print $6 }' | grep -qx "$debug_file" || fail "no $debug_file in $dbgsym"
dbg_root=$root/dbgsym
dpkg-deb -x "$dbgsym" "$dbg_root"
readelf -S "$dbg_root/$debug_file" 2>/dev/null | grep -q '\.debug_info' || fail "$debug_file holds no debug information"

# The manual page: installed, and readable from the tree, without groff
# warnings; it names every option and every configuration key.
man_page=$root/usr/share/man/man1/linux-agent.1.gz
[[ -e "$man_page" ]] || fail "missing /usr/share/man/man1/linux-agent.1.gz"
for page in "$man_page" packaging/linux-agent.1; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  [[ -z "$warnings" ]] || fail "man -l $page: $warnings"
done
man_text=$(MANWIDTH=200 man -l "$man_page" 2>/dev/null)
for section in NAME SYNOPSIS OPTIONS CONFIGURATION FILES SIGNALS "EXIT STATUS" "LOG MESSAGES" EXAMPLES; do
  grep -qx "$section" <<<"$man_text" || fail "the manual page has no $section section"
done
for key in $(grep -o '^ *"[a-z_]*"' packaging/agent.json.example | tr -d ' "'); do
  grep -qw -- "$key" <<<"$man_text" || fail "the manual page does not describe the key $key"
done

# The changelog's newest entry is this version's.
version=$(dpkg-deb -f "$deb" Version)
changelog_top=$(zcat "$root/usr/share/doc/linux-agent/changelog.gz" | head -n 1)
[[ $changelog_top == "linux-agent ($version) "* ]] \
  || fail "packaging/changelog begins with \"$changelog_top\", not version $version"

# The libcurl the build requires, not the older one dpkg-shlibdeps finds.
curl_min=$(sed -n 's/^set(AGENT_CURL_MIN_VERSION \(.*\))$/\1/p' CMakeLists.txt)
dpkg-deb -f "$deb" Depends | grep -q "libcurl4 (>= $curl_min)" || fail "Depends lacks libcurl4 (>= $curl_min)"

# Under any prefix the unit starts the binary installed with it.
prefixed=$root/prefixed
DESTDIR=$prefixed cmake --install "$build" --prefix /usr/local >/dev/null
unit=$prefixed/usr/local/lib/systemd/system/linux-agent.service
grep -qx 'ExecStart=/usr/local/bin/linux-agent .*' "$unit" || fail "under /usr/local: $(grep ExecStart "$unit")"
[[ -x "$prefixed/usr/local/bin/linux-agent" ]] || fail "under /usr/local: no /usr/local/bin/linux-agent"
grep -q 'ExecStart=/usr/bin/linux-agent ' "$root/usr/lib/systemd/system/linux-agent.service" \
  || fail "the package's unit does not start /usr/bin/linux-agent"

# The sandbox, as systemd rates it: no worse than 1.5 (systemd-analyze's
# threshold counts tenths), with the settings that brought it there (in
# the C locale a setting taken is marked "+").
LC_ALL=C systemd-analyze security --offline=true --threshold=15 --root="$root" linux-agent.service \
  >"$build/security.txt" 2>&1 || { cat "$build/security.txt"; fail "the unit's sandbox rates worse than 1.5"; }
for setting in 'SystemCallFilter=~@privileged' 'SystemCallFilter=~@resources' 'PrivateMounts=' \
               'User=/DynamicUser=' 'CapabilityBoundingSet=~CAP_SYS_ADMIN'; do
  grep -q "^+ $setting " "$build/security.txt" || { cat "$build/security.txt"; fail "the unit lacks $setting"; }
done

set +e
"$root/usr/bin/linux-agent" -help 2>"$build/help.txt"
status=$?
set -e
[[ $status -eq 0 ]] || fail "linux-agent -help exited $status"
grep -q -- "-config string" "$build/help.txt" || fail "usage listing lacks -config"
for option in $(grep -o '^  -[a-z]*' "$build/help.txt"); do
  grep -q -- "${option}" <<<"$man_text" || fail "the manual page does not describe $option"
done
echo "package test: ok"
