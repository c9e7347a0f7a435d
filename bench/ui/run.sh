#!/usr/bin/env bash
# Runs bench_ui as its measurements need: in a loopback-only network namespace with a /tmp of
# its own (the program's instance locks and sockets live there), under Xvfb with software GL and
# with a session bus, as on a desktop (without one, the tray and the secret store would start a
# bus of their own at every start).
#   bash bench/ui/run.sh <build folder of the bench preset> [runs] [startup|idle]
set -euo pipefail
build_dir="${1:?build folder of the bench preset, e.g. build/bench}"
shift
binary="$(cd "$build_dir" && pwd)/bench/ui/bench_ui"
exec unshare -rnm --propagation private -- bash -c '
  mount -t tmpfs -o mode=1777 tavlo-bench-tmp /tmp
  ip link set lo up
  export LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=/tmp/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"' bash "$binary" "$@"
