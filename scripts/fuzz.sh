#!/bin/sh
# Fuzzes the audit line scanner against its defining patterns (RE2).
#   scripts/fuzz.sh [seconds]     default 60
# Builds with clang and libFuzzer into build-fuzz/ (no CMake needed), seeds
# the corpus with a few real audit lines, and stops at the first difference,
# leaving the input as build-fuzz/crash-*.
set -eu

seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
out="$root/build-fuzz"
mkdir -p "$out/corpus"

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" $(pkg-config --cflags re2) \
  "$root/agents/linux/audit/audit_parser_fuzz.cc" "$root/agents/linux/audit/audit_parser.cc" \
  $(pkg-config --libs re2) -o "$out/audit_parser_fuzz"

printf 'type=SYSCALL msg=audit(1700000000.123:42): arch=c000003e syscall=59 success=yes exe="/usr/bin/env" key=(null)\n' \
  >"$out/corpus/syscall"
printf "type=USER_LOGIN msg=audit(1700000100.001:77): pid=900 msg='op=login acct=\"root\" res=success'\n" \
  >"$out/corpus/user_login"
printf 'node=h1 type=PROCTITLE msg=audit(1.5:9): proctitle=6C73002D6C61 a="x b=""\n' \
  >"$out/corpus/proctitle"
printf 'type=PATH msg=audit(1.5:9): item=0 name="/usr/bin/ls" ouid=0 cap_frootid=0\035OUID="root" OGID="root"\n' \
  >"$out/corpus/enriched"

cd "$out"
exec ./audit_parser_fuzz -max_total_time="$seconds" -max_len=4096 corpus
