#!/usr/bin/env bash
# Builds the dev preset (or the asan preset, with TAVLO_PRESET=asan) and runs every test inside a
# private network namespace that has only the loopback interface, GUI tests under Xvfb. Extra
# arguments go to ctest (for example -L unit). After ctest's summary it lists the skipped rows;
# run as root, a skipped row of a test labelled "root" fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/loopback-namespace.sh
source scripts/skipped-rows.sh

# TAVLO_PRESET picks the configure preset: dev (default) or asan (dev with the address and
# undefined-behaviour sanitizers; see "Sanitizers" below);
# TAVLO_BUILD_DIR picks another build folder of that preset (default build/<preset>);
# TAVLO_BUILD_TARGETS limits the build to some targets (default: all);
# TAVLO_BUILD_JOBS sets the parallel build and test jobs (default: the number of processors).
preset="${TAVLO_PRESET:-dev}"
case "$preset" in
  dev | asan) ;;
  *)
    echo "test.sh: TAVLO_PRESET is dev or asan" >&2
    exit 2
    ;;
esac
export TAVLO_PRESET="$preset"
build_dir="${TAVLO_BUILD_DIR:-build/$preset}"
export TAVLO_BUILD_DIR="$build_dir"
jobs="${TAVLO_BUILD_JOBS:-$(nproc)}"
export TAVLO_BUILD_JOBS="$jobs"

if [ "${1:-}" != "--run-only" ]; then
  bash scripts/install-deps.sh
  cmake --preset "$preset" -B "$build_dir" >/dev/null
  # shellcheck disable=SC2086
  cmake --build "$build_dir" -j "$jobs" ${TAVLO_BUILD_TARGETS:+--target $TAVLO_BUILD_TARGETS}
  enter_loopback_namespace "$0" "$@"
fi
shift
prepare_loopback_namespace test.sh

export CTEST_OUTPUT_ON_FAILURE=1
# Sanitizers: every report fails its test. The leak checker leaves out what system libraries
# keep until exit on purpose (tests/sanitizers/lsan.supp). Options already in the environment
# come last and win (for example ASAN_OPTIONS=fast_unwind_on_malloc=0 for whole leak stacks).
if [ "$preset" = asan ]; then
  export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
  export LSAN_OPTIONS="suppressions=$(pwd -P)/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
fi
set +e
xvfb-run -a -s "-screen 0 1600x1000x24" \
  ctest --test-dir "$build_dir" -j "$jobs" --timeout 300 "$@"
rc=$?
# After ctest's summary: the rows that did not run, and why; as root, a skipped row of a test that
# needs root fails the run.
report_skipped_rows "$build_dir" || { [ "$rc" -ne 0 ] || rc=1; }
set -e
exit "$rc"
