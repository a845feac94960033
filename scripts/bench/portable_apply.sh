#!/bin/sh
# The portable apply by hand: the real applier on a bundle with 200 MiB more (KIVOVPN_APPLY_KILL_MIB)
# prints the time to its ready status, from the ready status to the new client's start, its peak
# memory and its processor time; then it is killed at 50 random instants
# (KIVOVPN_APPLY_KILL_INSTANTS), each leaving one whole version at the portable folder's path.
# Needs root (the applier runs as a test user).
# Build first: cmake --build --preset default --target update_applier_test (KIVOVPN_BUILD names
# the build folder; the asan build's figures are not the product's).
set -eu
here=$(cd "$(dirname "$0")/../.." && pwd)
build=${KIVOVPN_BUILD:-$here/build/asan}
export KIVOVPN_APPLY_KILL_MIB="${1:-200}" KIVOVPN_APPLY_KILL_INSTANTS="${2:-50}"
exec "$build/windows/runner/update/applier/update_applier_test" \
  --gtest_filter='PortableApplyTest.TheRealApplierKilledAtAnyInstantLeavesOneWholeVersion'
