# An X server for the tests that open the real webview. Sourced by
# scripts/test after the session bus.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$run/xvfb.display" \
  >"$run/xvfb.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  [ -s "$run/xvfb.display" ] && break
  sleep 0.05
done
[ -s "$run/xvfb.display" ] || { echo "Xvfb did not start:" >&2; cat "$run/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$run/xvfb.display")"
# No accessibility bus processes that outlive the tests.
export NO_AT_BRIDGE=1
