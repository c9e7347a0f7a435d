#!/usr/bin/env bash
# Starts the real program again and again under full processor load and quits it, to catch a
# start or a quit that ends by a signal. Each run has a fresh HOME; it is quit by SIGTERM a random
# moment after its window shows, or (every fourth run) a random moment after its start, whether
# or not the window is up yet (TAVLO_STARTQUIT_EARLY_EVERY=1: every run). Every run's terminal
# output, exit status and sealed logs are kept, and the core of a run that ends by a signal where
# the system writes cores into the working folder. TAVLO_STARTQUIT_STALL="<path> ..." makes the
# panel never answer those paths, so every quit finds requests on the wire.
#   bash bench/startquit/run.sh <build folder> [runs] [output folder]
# The output folder (default: <build folder>/startquit) may not lie under /tmp, which the run
# replaces with one of its own.
set -euo pipefail
build_dir="$(cd "${1:?build folder, e.g. build/dev}" && pwd -P)"
runs="${2:-200}"
out="$(realpath -m "${3:-$build_dir/startquit}")"
case "$out" in /tmp/*) echo "run.sh: the output folder may not lie under /tmp" >&2; exit 2 ;; esac
mkdir -p "$out"
TAVLO_BENCH_PROGRAM="$(cd "$(dirname "$0")" && pwd -P)/startQuit.sh" \
  exec bash "$(dirname "$0")/../window/run.sh" "$build_dir" "$build_dir" "$runs" "$out"
