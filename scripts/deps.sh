#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the
# demo need and this machine lacks. Does nothing when all is there.
set -euo pipefail

packages=(
  g++ cmake ninja-build pkg-config make
  libcurl4-openssl-dev libssl-dev openssl ca-certificates
  libaudit-dev  # system call names by architecture, for audit logs in the RAW format
  libsimdjson-dev libcpp-httplib-dev libsystemd-dev
  nlohmann-json3-dev  # where a configuration's JSON syntax error stands
  libdeflate-dev  # gzip-compressed batch bodies
  zlib1g-dev      # the event server inflates them; the gzip benchmark compares
  prometheus-cpp-dev libcivetweb-dev  # the metrics endpoint
  libmimalloc-dev  # the agent's allocator (CMakeLists.txt says why)
  libgtest-dev libgmock-dev libbenchmark-dev libre2-dev
  clang libclang-rt-14-dev
  systemd util-linux procps iproute2
  valgrind  # the end-to-end benchmark's instruction counts
  auditd  # the audit events test runs a private audit daemon (not the host's)
  git  # the commit in the version (-version), and its test
  dpkg-dev file binutils  # the package: dependencies, stripping, debug symbols
  lintian man-db devscripts  # the package test: lintian, man -l, hardening-check
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "deps: missing packages: ${missing[*]} (run as root to install them)" >&2
  exit 1
fi
echo "deps: installing ${missing[*]}"
# A package that brings a daemon (auditd) must not start it here: the tests
# run private ones, and one audit daemon at a time can run.
guard=/usr/sbin/policy-rc.d
if [[ ! -e $guard ]]; then
  printf '#!/bin/sh\nexit 101\n' >"$guard"
  chmod 755 "$guard"
  trap 'rm -f "$guard"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
