#!/bin/sh
# The road's figures through the real window, as root: the demo's world set up, the real program
# started to its connection page's first frame (and its resident memory then), the primary action
# to "connected" and to the page fetched through the tunnel, over WireGuard and over OpenVPN (once
# with the device's move from the WireGuard-only location, paced by the service, once without).
# Runs the road N times (5 by default) and prints the median of each figure; each run's figures
# and module trace, and the last run's screenshots, land in the build folder. Build first:
#   cmake --build --preset default --target demo_window_road_netns_test
#   sudo ./scripts/bench/road.sh [N]
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KIVOVPN_BUILD:-$here/build/default}
test=$build/tools/demo/demo_window_road_netns_test
road=$build/tools/demo/road
runs=${1:-5}
case $runs in '' | *[!0-9]* | 0) echo "road: N is a number of runs, at least 1" >&2; exit 2 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "road: run it as root (it makes network namespaces)" >&2; exit 1; }
[ -x "$test" ] || { echo "road: build $test first (see above)" >&2; exit 1; }
kept=$build/tools/demo/road-runs
rm -rf "$kept"
mkdir -p "$kept"
run=1
while [ "$run" -le "$runs" ]; do
  echo "road: run $run of $runs (load: $(cut -d' ' -f1-3 /proc/loadavg))"
  "$here/cmake/run_with_x_server.sh" "$test" --gtest_brief=1 >"$kept/run-$run.log" 2>&1 || {
    echo "road: run $run failed; see $kept/run-$run.log" >&2
    exit 1
  }
  cp "$road/figures.txt" "$kept/figures-$run.txt"
  cp "$road/diagnostic.log" "$kept/diagnostic-$run.log"
  run=$((run + 1))
done
# The same line in every run differs only in its numbers: each number's median, in the line.
echo "road: medians of $runs runs"
cat "$kept"/figures-*.txt | awk '
  {
    key = $0
    gsub(/[0-9]+(\.[0-9]+)?/, "#", key)
    if (!(key in count)) order[++keys] = key
    n = ++count[key]
    rest = $0
    field = 0
    while (match(rest, /[0-9]+(\.[0-9]+)?/)) {
      value[key, ++field, n] = substr(rest, RSTART, RLENGTH) + 0
      rest = substr(rest, RSTART + RLENGTH)
    }
    fields[key] = field
  }
  function shown(number) {
    return number == int(number) ? sprintf("%d", number) : sprintf("%.3f", number)
  }
  function median(key, field,    n, i, j, list, swap) {
    n = count[key]
    for (i = 1; i <= n; i++) list[i] = value[key, field, i]
    for (i = 2; i <= n; i++)
      for (j = i; j > 1 && list[j - 1] > list[j]; j--) {
        swap = list[j]; list[j] = list[j - 1]; list[j - 1] = swap
      }
    return n % 2 ? list[(n + 1) / 2] : (list[n / 2] + list[n / 2 + 1]) / 2
  }
  END {
    for (k = 1; k <= keys; k++) {
      key = order[k]
      line = ""
      rest = key
      for (field = 1; (at = index(rest, "#")) > 0; field++) {
        line = line substr(rest, 1, at - 1) shown(median(key, field))
        rest = substr(rest, at + 1)
      }
      print line rest " (" count[key] " runs)"
    }
  }'
echo "each run's figures and trace in $kept; the last run's screenshots in $road"
