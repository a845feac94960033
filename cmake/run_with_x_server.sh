#!/bin/sh
# Runs a test program under an X server of its own (Xvfb) for the Qt tests. Parallel tests start
# their servers at scattered display numbers so that they seldom race for the same one. Without
# xvfb-run the program runs as it is, and its tests report the missing display themselves.
if command -v xvfb-run >/dev/null 2>&1; then
  exec xvfb-run --auto-servernum --server-num=$((100 + $$ % 4000)) \
    --server-args="-screen 0 1280x1024x24 -nolisten tcp" "$@"
fi
exec "$@"
