#!/usr/bin/env bash
# Runs a benchmark that loads the window as its measurements need: in a loopback-only network
# namespace with a /tmp of its own, under Xvfb with software GL and with a session bus.
#   bash bench/window/run.sh <build folder> [bench_window arguments]
#   TAVLO_BENCH_PROGRAM=bench/soak/bench_listsoak bash bench/window/run.sh <build folder> [...]
set -euo pipefail
build_dir="$(cd "${1:?build folder, e.g. build/bench}" && pwd -P)"
shift
program="${TAVLO_BENCH_PROGRAM:-bench/window/bench_window}"
# A relative name lies in the build folder; a script of the sources is named by its full path.
case "$program" in
  /*) binary="$program" ;;
  *) binary="$build_dir/$program" ;;
esac
# The build's programs name the build and source folders by their paths; where one lies under
# /tmp, its top folder there is bound into the new /tmp at the same path.
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
exec unshare -rnm --propagation private -- bash -c '
  set -e
  exec 3</tmp
  mount -t tmpfs -o mode=1777 tavlo-bench-tmp /tmp
  for kept in "$1" "$2"; do
    case "$kept" in
      /tmp/?*)
        top="${kept#/tmp/}"; top="${top%%/*}"
        if [ ! -e "/tmp/$top" ]; then
          mkdir "/tmp/$top"
          # Through the descriptor of the old /tmp, as it is: a canonical path would be the new one.
          mount --no-canonicalize --bind "/proc/self/fd/3/$top" "/tmp/$top"
        fi ;;
    esac
  done
  exec 3<&-
  shift 2
  ip link set lo up
  export LIBGL_ALWAYS_SOFTWARE=1 XDG_RUNTIME_DIR=/tmp/runtime
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"' \
  bash "$build_dir" "$source_dir" "$binary" "$@"
