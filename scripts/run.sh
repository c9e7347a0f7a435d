#!/usr/bin/env bash
# Installs the dependencies, builds the dev preset and runs the program against the development
# stand-ins on loopback. The development panel serves HTTPS on 127.0.0.1:18443 and the names of
# the tavlo.test zone on 127.0.0.1:18053 (the dev preset's resolver), so the program reaches it by
# name, through its own resolver and local proxy. With no display it runs under Xvfb, saves a
# screenshot and stops.
#   TAVLO_BUILD_DIR        build folder of the dev preset (default build/dev)
#   TAVLO_BUILD_JOBS       parallel build jobs (default: one per processor, nproc)
#   TAVLO_SCREENSHOT_DELAY seconds to wait at most before the headless screenshot (default 12); it
#                          is taken sooner, once the signed-in window has asked for its data
#   TAVLO_RUN_SKIP_SETUP=1 run what is already built: no package check, configure or build
#   TAVLO_RUN_PANEL_ARGS   more options for the development panel, for example
#                          "--latest-version 1.6.3" to be offered an update
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${TAVLO_BUILD_DIR:-build/dev}"
delay="${TAVLO_SCREENSHOT_DELAY:-12}"
jobs="${TAVLO_BUILD_JOBS:-$(nproc)}"

panel="$build_dir/standins/panel/tavlo-devpanel"
if [ "${TAVLO_RUN_SKIP_SETUP:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset dev -B "$build_dir" >/dev/null
  cmake --build "$build_dir" -j "$jobs" --target tavlo
  if ninja -C "$build_dir" -t targets all 2>/dev/null | grep '^tavlo-devpanel:' >/dev/null; then
    cmake --build "$build_dir" -j "$jobs" --target tavlo-devpanel
  fi
fi

pids=()
cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT INT TERM

panel_log="$build_dir/tavlo-devpanel.log"
if [ -x "$panel" ]; then
  # shellcheck disable=SC2086
  "$panel" --port 18443 --dns-port 18053 ${TAVLO_RUN_PANEL_ARGS:-} >"$panel_log" 2>&1 &
  pids+=("$!")
  # Wait for its "listening" line; the program fetches its configuration from it at start.
  for _ in $(seq 1 50); do
    grep -q '^listening ' "$panel_log" 2>/dev/null && break
    sleep 0.1
  done
  if ! grep -q '^listening ' "$panel_log" 2>/dev/null; then
    # Most often another panel already holds 127.0.0.1:18443 or 18053; the program would talk to a
    # panel this run did not start.
    echo "run.sh: the development panel did not start (port 18443 or 18053 taken?); see $panel_log" >&2
    exit 1
  fi
  echo "run.sh: development panel $(head -n 1 "$panel_log") (log: $panel_log)"
else
  echo "run.sh: no development panel built; the program starts without a backend"
fi

program="$build_dir/src/main/tavlo"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$program" "$@"
  exit $?
fi

# Headless: a virtual display, one screenshot, then stop. The screenshot waits for the signed-in
# window's first request for the account's subscriptions (then a moment for it to draw), or for
# the delay when nobody signs in.
case "$build_dir" in
  /*) screenshot="$build_dir/screenshot.png" ;;
  *) screenshot="$(pwd)/$build_dir/screenshot.png" ;;
esac
rm -f "$screenshot"
xvfb-run -a -s "-screen 0 1280x960x24" bash -c '
  "$1" "${@:5}" &
  pid=$!
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$pid" 2>/dev/null || break
    if grep -q "GET /v1/public/user/subscribe -> 200" "$4" 2>/dev/null; then
      sleep 2
      break
    fi
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    import -window root "$3"
    kill "$pid"
  fi
  wait "$pid"
' run-headless "$program" "$delay" "$screenshot" "$panel_log" "$@" || true
if [ -f "$screenshot" ]; then
  echo "run.sh: screenshot saved to $screenshot"
else
  echo "run.sh: the program ended before the screenshot; see its logs" >&2
  exit 1
fi
