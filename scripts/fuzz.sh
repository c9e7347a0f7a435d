#!/usr/bin/env bash
# Builds the fuzz preset (clang, libFuzzer, address and undefined-behaviour sanitizers) and runs
# every fuzz target for the given seconds (default 60) with its corpus, inside a private network
# namespace that has only the loopback interface, as scripts/test.sh does. Prints the runs and
# findings of each target; exits non-zero when there is a finding.
#
#   scripts/fuzz.sh [seconds]   fuzz; new inputs go to build/fuzz/corpus/<target>/
#   scripts/fuzz.sh --replay    run each target once over its committed corpus (CI)
#
# A finding (crash-, leak-, timeout-, oom-, slow-unit- file) is kept in
# build/fuzz/findings/<target>/ and printed in hex; run the target on the file to see it again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/loopback-namespace.sh

build_dir=build/fuzz
jobs="${TAVLO_BUILD_JOBS:-$(nproc)}"

if [ "${1:-}" != "--run-only" ]; then
  arg="${1:-60}"
  if [ "$arg" != "--replay" ] && ! [[ "$arg" =~ ^[1-9][0-9]*$ ]]; then
    echo "usage: scripts/fuzz.sh [seconds | --replay]" >&2
    exit 2
  fi
  bash scripts/install-deps.sh
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j "$jobs"
  enter_loopback_namespace "$0" "$arg"
fi
arg="$2"
prepare_loopback_namespace fuzz.sh

status=0
printf '%-22s %12s %10s  %s\n' target runs exec/s findings
for seeds in tests/fuzz/corpus/*/; do
  target="$(basename "$seeds")"
  program="$build_dir/tests/fuzz/fuzz_$target"
  findings="$build_dir/findings/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$findings" "$(dirname "$log")"
  rm -f "$findings"/*
  # Every input gets 30 s; the targets that wait on sockets give up on their own before that.
  options=(-timeout=30 -print_final_stats=1 "-artifact_prefix=$findings/")
  # The proxy's connections leave Qt's single-shot timers to fire after the connection is gone,
  # which makes every input look like a leak and sends it through a full leak scan; the targets
  # check instead that each connection and both its sockets end.
  case "$target" in socks*) options+=(-detect_leaks=0) ;; esac
  if [ "$arg" = "--replay" ]; then
    options+=(-runs=0 "$seeds")
  else
    mkdir -p "$build_dir/corpus/$target"
    # Member names and keywords the parser compares in Qt's code, which coverage cannot see.
    if [ -f "tests/fuzz/$target.dict" ]; then options+=("-dict=tests/fuzz/$target.dict"); fi
    options+=("-max_total_time=$arg" "$build_dir/corpus/$target" "$seeds")
  fi
  set +e
  "$program" "${options[@]}" >"$log" 2>&1
  rc=$?
  set -e
  runs="$(awk '/^stat::number_of_executed_units:/ { print $2 }' "$log")"
  speed="$(awk '/^stat::average_exec_per_sec:/ { print $2 }' "$log")"
  found=("$findings"/*)
  [ -e "${found[0]}" ] || found=()
  printf '%-22s %12s %10s  %s\n' "$target" "${runs:--}" "${speed:--}" "${#found[@]}"
  if [ "$rc" -ne 0 ] || [ "${#found[@]}" -ne 0 ]; then
    status=1
    echo "---- $target: exit status $rc; end of $log:"
    tail -n 60 "$log"
    for input in "${found[@]}"; do
      echo "---- $input ($(stat -c %s "$input") bytes):"
      od -A x -t x1z -v "$input" | head -n 256
    done
  fi
done
exit "$status"
