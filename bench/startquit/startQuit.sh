#!/usr/bin/env bash
# The inside of bench/startquit/run.sh: a loopback-only namespace, Xvfb and a session bus are up.
#   startQuit.sh <build folder> <runs> <output folder>
set -uo pipefail
build_dir="$1" runs="$2" out="$3"
program="$build_dir/src/main/tavlo"
panel="$build_dir/standins/panel/tavlo-devpanel"
decrypt="$build_dir/tools/logdecrypt/logdecrypt"
source_dir="$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$build_dir/CMakeCache.txt")"
key="$source_dir/tests/fixtures/keys/test-log-recipient.secret.b64"
# A sanitizer build runs with the test suite's options: every report ends its run, and the leaks
# system libraries keep until exit on purpose are left out.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$source_dir/tests/sanitizers/lsan.supp:print_suppressions=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

burners=()
panel_pid=""
cleanup() {
  for pid in "${burners[@]}" $panel_pid; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap cleanup EXIT

control_token="startquit-$RANDOM$RANDOM"
"$panel" --port 18443 --dns-port 18053 --control-token "$control_token" >"$out/panel.log" 2>&1 &
panel_pid=$!
for _ in $(seq 1 100); do grep -q '^listening ' "$out/panel.log" && break; sleep 0.1; done
grep -q '^listening ' "$out/panel.log" || { echo "startQuit: the panel did not start" >&2; exit 1; }
# TAVLO_STARTQUIT_STALL="<path> ...": the panel never answers those paths, so every quit finds
# the program's requests for them still on the wire.
for path in ${TAVLO_STARTQUIT_STALL:-}; do
  curl -sk -H "X-Control-Token: $control_token" -H 'Content-Type: application/json' \
    -d "{\"path\": \"$path\", \"never_answer\": true, \"sticky\": true}" \
    https://127.0.0.1:18443/_control/script >/dev/null ||
    { echo "startQuit: the panel took no script for $path" >&2; exit 1; }
done

# One spinning process per processor: the program starts on a machine with no idle core.
for _ in $(seq 1 "$(nproc)"); do
  bash -c 'while :; do :; done' &
  burners+=("$!")
done

# A run that ends by a signal leaves its core in its own folder.
ulimit -c unlimited 2>/dev/null
early_every="${TAVLO_STARTQUIT_EARLY_EVERY:-4}"
now_ms() { date +%s%3N; }
declare -A outcome=()
failures=0
for i in $(seq 1 "$runs"); do
  run="$out/$(printf 'run-%03d' "$i")"
  rm -rf "$run"; mkdir -p "$run"
  home="$(mktemp -d /tmp/startquit.XXXXXX)"
  early=$(( i % early_every == 0 ))
  delay_ms=$(( RANDOM % (early ? 3000 : 1000) ))
  started=$(now_ms)
  (cd "$run" && HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" exec "$program" >"$run/stdout.txt" 2>"$run/stderr.txt") &
  pid=$!
  shown=""
  if [ "$early" -eq 0 ]; then
    # Qt names the window's process (_NET_WM_PID); a window is up once it is mapped.
    while kill -0 "$pid" 2>/dev/null && [ $(( $(now_ms) - started )) -lt 180000 ]; do
      if xdotool search --onlyvisible --pid "$pid" >/dev/null 2>&1; then
        shown=$(( $(now_ms) - started )); break
      fi
      sleep 0.05
    done
  fi
  sleep "$(printf '%d.%03d' $(( delay_ms / 1000 )) $(( delay_ms % 1000 )))"
  signalled=$(now_ms)
  kill -TERM "$pid" 2>/dev/null
  # A quit that takes longer than 15 s is a hang: it is ended and counted.
  hung=0
  for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.05; done
  if kill -0 "$pid" 2>/dev/null; then hung=1; kill -KILL "$pid" 2>/dev/null; fi
  wait "$pid"; status=$?
  ended=$(now_ms)
  cp -a "$home/data/tavlo/tavlo/." "$run/" 2>/dev/null
  rm -rf "$home"

  verdict="exit $status"
  [ "$status" -gt 128 ] && verdict="signal $(kill -l $(( status - 128 )))"
  [ "$hung" -eq 1 ] && verdict="hang"
  if [ -x "$decrypt" ] && [ -f "$run/log.txt.enc" ]; then
    "$decrypt" --key-file "$key" "$run/log.txt.enc" >"$run/log.txt" 2>&1 ||
      verdict="$verdict, log unreadable"
  fi
  grep -q 'tavlo: fatal\|ERROR: AddressSanitizer\|runtime error:\|LeakSanitizer\|ThreadSanitizer' \
    "$run/stderr.txt" && verdict="$verdict, report on the terminal"
  outcome[$verdict]=$(( ${outcome[$verdict]:-0} + 1 ))
  [ "$verdict" = "exit 0" ] || failures=$(( failures + 1 ))
  printf 'run %3d: %s; window %s; quit %s ms after %s, exit %d ms after the signal\n' \
    "$i" "$verdict" "${shown:+after ${shown} ms}" "$delay_ms" \
    "$([ "$early" -eq 1 ] && echo start || echo the window)" $(( ended - signalled ))
done

echo "startquit: $runs runs under $(nproc) spinning processes, outcomes:"
for verdict in "${!outcome[@]}"; do printf '  %4d  %s\n' "${outcome[$verdict]}" "$verdict"; done
echo "startquit: each run's output, status and sealed logs are in $out"
[ "$failures" -eq 0 ]
