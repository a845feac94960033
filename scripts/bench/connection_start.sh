#!/bin/sh
# Times the start of the real program to the connection page's first frame: one warm-up run, then
# the median of N runs (10 by default), under the test X server. Build first:
#   cmake --build --preset default --target app_connection_start_bench
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KIVOVPN_BUILD:-$here/build/default}
exec "$here/cmake/run_with_x_server.sh" "$build/app/ui/app_connection_start_bench" "${1:-10}"
