#!/bin/sh
# Runs a program that needs an X display: on the one in DISPLAY, else on a
# private Xvfb for the program's lifetime. xvfb-run answers a program that a
# signal ended with the status 128 + the signal; the script then ends by the
# same signal, so that its caller sees the program's end either way.
if [ -n "$DISPLAY" ]; then exec "$@"; fi
xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
status=$?
if [ "$status" -gt 128 ] && [ "$status" -lt 160 ]; then
  signal=$((status - 128))
  trap - "$signal"
  kill "-$signal" $$
fi
exit "$status"
