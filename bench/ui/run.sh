#!/usr/bin/env bash
# Runs bench_ui as its measurements need: in a loopback-only network namespace with a /tmp of
# its own (the program's instance locks and sockets live there), under Xvfb with software GL and
# with a session bus, as on a desktop.
#   bash bench/ui/run.sh <build folder of the bench preset> [runs] [startup|idle|rest]
set -euo pipefail
TAVLO_BENCH_PROGRAM=bench/ui/bench_ui exec bash "$(dirname "$0")/../window/run.sh" "$@"
