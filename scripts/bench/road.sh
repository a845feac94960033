#!/bin/sh
# The road's figures through the real window, as root: the demo's world set up, the real program
# started to its connection page's first frame (and its resident memory then), the primary action
# to "connected" and to the page fetched through the tunnel, over WireGuard and over OpenVPN. The
# screenshots land beside the figures. Build first:
#   cmake --build --preset default --target demo_window_road_netns_test
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KIVOVPN_BUILD:-$here/build/default}
test=$build/tools/demo/demo_window_road_netns_test
[ "$(id -u)" -eq 0 ] || { echo "road: run it as root (it makes network namespaces)" >&2; exit 1; }
[ -x "$test" ] || { echo "road: build $test first (see above)" >&2; exit 1; }
"$here/cmake/run_with_x_server.sh" "$test" --gtest_brief=1
echo "screenshots and figures in $build/tools/demo/road"
