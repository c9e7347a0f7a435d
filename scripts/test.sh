#!/usr/bin/env bash
# Builds the dev preset and runs every test inside a private network namespace that has only the
# loopback interface, GUI tests under Xvfb. Extra arguments go to ctest (for example -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."

# TAVLO_BUILD_DIR picks another build folder of the dev preset (default build/dev);
# TAVLO_BUILD_TARGETS limits the build to some targets (default: all);
# TAVLO_BUILD_JOBS sets the parallel build and test jobs (default: the number of processors).
build_dir="${TAVLO_BUILD_DIR:-build/dev}"
export TAVLO_BUILD_DIR="$build_dir"
jobs="${TAVLO_BUILD_JOBS:-$(nproc)}"
export TAVLO_BUILD_JOBS="$jobs"

if [ "${1:-}" != "--run-only" ]; then
  bash scripts/install-deps.sh
  cmake --preset dev -B "$build_dir" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build_dir" -j "$jobs" ${TAVLO_BUILD_TARGETS:+--target $TAVLO_BUILD_TARGETS}
  # Re-enter inside a fresh network namespace: nothing can leave the machine, even by mistake.
  # A private mount namespace gives the run its own /tmp, so runs by different users, or two
  # runs at once, never meet in instance names, lock files or X displays. An ordinary user is
  # root only inside its own user namespace, where only its own user id exists.
  TAVLO_TEST_OUTER_MOUNT_NS="$(readlink /proc/self/ns/mnt)"
  export TAVLO_TEST_OUTER_MOUNT_NS
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n -m --propagation private -- bash "$0" --run-only "$@"
  else
    exec unshare -rn -m --propagation private -- bash "$0" --run-only "$@"
  fi
fi
shift

# From here on only inside the namespaces made above: a tmpfs mounted over /tmp anywhere else
# would hide the machine's /tmp from every process on it.
if [ -z "${TAVLO_TEST_OUTER_MOUNT_NS:-}" ] ||
   [ "$(readlink /proc/self/ns/mnt)" = "$TAVLO_TEST_OUTER_MOUNT_NS" ]; then
  echo "test.sh: --run-only is the stage test.sh starts itself in private namespaces;" \
       "run scripts/test.sh without it" >&2
  exit 2
fi
if awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") found = 1 } END { exit !found }' \
     /proc/net/dev; then
  echo "test.sh: the namespace has interfaces other than loopback; refusing to run" >&2
  exit 1
fi
mount -t tmpfs -o mode=1777 tavlo-test-tmp /tmp
ip link set lo up

export CTEST_OUTPUT_ON_FAILURE=1
set +e
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build_dir" -j "$jobs" --timeout 300 "$@"
rc=$?
set -e
exit "$rc"
