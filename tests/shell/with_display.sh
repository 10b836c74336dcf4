#!/bin/sh
# Runs a program that needs an X display: on the one in DISPLAY, else on a
# private Xvfb for the program's lifetime.
if [ -n "$DISPLAY" ]; then exec "$@"; fi
exec xvfb-run -a -s "-screen 0 1280x1024x24" "$@"
