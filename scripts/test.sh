#!/usr/bin/env bash
# Builds the dev preset and runs every test inside a private network namespace that has only the
# loopback interface, GUI tests under Xvfb. Extra arguments go to ctest (for example -L unit).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/loopback-namespace.sh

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
  enter_loopback_namespace "$0" "$@"
fi
shift
prepare_loopback_namespace test.sh

export CTEST_OUTPUT_ON_FAILURE=1
set +e
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build_dir" -j "$jobs" --timeout 300 "$@"
rc=$?
set -e
exit "$rc"
