# A private session bus for the tests (single instance, Secret Service,
# notifications). Sourced by scripts/test.
dbus-daemon --session --fork --nopidfile --print-address=3 --print-pid=4 \
  3>"$run/dbus.addr" 4>"$run/dbus.pid"
export DBUS_SESSION_BUS_ADDRESS=$(cat "$run/dbus.addr")
pids+=("$(cat "$run/dbus.pid")")
