// Runs network recovery for the recovery tests, in whatever namespaces it was started in, with
// the machine root of KIVOVPN_ROOT, and prints the code it gave.
#include <cstdio>

#include "windows/runner/update/runtime/network_recovery/recover_network.h"
#include "windows/runner/platform/core/system_paths.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto paths = kivovpn::platform::SystemPaths::FromEnvironment();
  std::printf("%u\n", kivovpn::recovery::RecoverNetwork(argv[1], paths));
  return 0;
}
