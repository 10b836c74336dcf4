# shellcheck shell=bash
# The services the tests and the benchmarks run beside: a private home, a
# private D-Bus session, an unlocked Secret Service, a PulseAudio server with
# null sinks and an X server (scripts/services/*.sh, in name order). Sourced
# by scripts/test and scripts/bench with `root` and `build` set; every
# process started here is recorded in `pids` (add_pid) and stopped by process
# id, last first, when the sourcing script exits. Leaves `run`, the run's
# scratch folder, set.
run=$(mktemp -d /tmp/qxr-test.XXXXXX)
pids=()

add_pid() { pids+=("$1"); }

stop_all() {
  local i pid
  for ((i=${#pids[@]}-1; i>=0; i--)); do
    kill "${pids[$i]}" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    for _ in $(seq 50); do
      [ -e "/proc/$pid" ] || break
      [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" = Z ] && break
      sleep 0.1
    done
    kill -9 "$pid" 2>/dev/null || true
  done
  rm -rf "$run"
}
trap stop_all EXIT

# A private home so that nothing of the user's is read or written.
export HOME=$run/home XDG_DATA_HOME=$run/home/.local/share XDG_CONFIG_HOME=$run/home/.config
export XDG_RUNTIME_DIR=$run/runtime
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY SENTRY_DSN SENTRY_ENV QXR_LOG QXR_VIDEO_ENCODER QXR_DISABLE_HW_VIDEO_ENCODE

for f in "$root"/scripts/services/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  . "$f"
done
