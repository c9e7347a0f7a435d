# Sourced by scripts/test.sh and scripts/fuzz.sh. They run again inside a fresh network namespace
# that has only the loopback interface, so nothing can leave the machine, even by mistake. A
# private mount namespace gives the run its own /tmp, so runs by different users, or two runs at
# once, never meet in instance names, lock files or X displays.

# enter_loopback_namespace SCRIPT ARGS...: runs "bash SCRIPT --run-only ARGS..." in the new
# namespaces in place of this process. An ordinary user is root only inside its own user
# namespace, where only its own user id exists.
enter_loopback_namespace() {
  local script="$1"
  shift
  TAVLO_TEST_OUTER_MOUNT_NS="$(readlink /proc/self/ns/mnt)"
  export TAVLO_TEST_OUTER_MOUNT_NS
  if [ "$(id -u)" -eq 0 ]; then
    exec unshare -n -m --propagation private -- bash "$script" --run-only "$@"
  else
    exec unshare -rn -m --propagation private -- bash "$script" --run-only "$@"
  fi
}

# prepare_loopback_namespace NAME: in the "--run-only" stage of scripts/NAME, checks that this is
# the namespace entered above, mounts the private /tmp and brings loopback up.
prepare_loopback_namespace() {
  local name="$1"
  # A tmpfs mounted over /tmp anywhere else would hide the machine's /tmp from every process on it.
  if [ -z "${TAVLO_TEST_OUTER_MOUNT_NS:-}" ] ||
     [ "$(readlink /proc/self/ns/mnt)" = "$TAVLO_TEST_OUTER_MOUNT_NS" ]; then
    echo "$name: --run-only is the stage $name starts itself in private namespaces;" \
         "run scripts/$name without it" >&2
    exit 2
  fi
  if awk -F: 'NR > 2 { gsub(/ /, "", $1); if ($1 != "lo") found = 1 } END { exit !found }' \
       /proc/net/dev; then
    echo "$name: the namespace has interfaces other than loopback; refusing to run" >&2
    exit 1
  fi
  # A checkout or build folder under /tmp stays reachable: it is held open across the mount and
  # bound back at its path on the fresh /tmp.
  local keep=() fds=() dir fd
  for dir in "$(pwd -P)" "${TAVLO_BUILD_DIR:+$(realpath -m "$TAVLO_BUILD_DIR")}"; do
    case "$dir" in
      /tmp/*) ;;
      *) continue ;;
    esac
    [ -d "$dir" ] || mkdir -p "$dir"
    exec {fd}<"$dir"
    keep+=("$dir")
    fds+=("$fd")
  done
  mount -t tmpfs -o mode=1777 tavlo-test-tmp /tmp
  local i
  for i in "${!keep[@]}"; do
    mkdir -p "${keep[$i]}"
    mount --no-canonicalize --bind "/proc/self/fd/${fds[$i]}" "${keep[$i]}"
    eval "exec ${fds[$i]}<&-"
  done
  ip link set lo up
}
