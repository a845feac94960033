// A separate process for the protection tests, run inside a lab namespace:
//   prepare <sid> <group path> <level>   installs the prepared protection as a broker, with the
//                   client's permit for that program group, and waits to be killed;
//   serve <sid> <group path> <level>     the same as the service, whose engine keeps the guard;
//   recover         adopts what an earlier process left and prints the owner it found.
#include <cstdio>
#include <string>
#include <thread>

#include "windows/runner/service/protection/network_protection.h"

namespace {

using kivovpn::protection::NetworkProtection;
using kivovpn::protection::NetworkProtectionEnvironment;

NetworkProtectionEnvironment HolderEnvironment(kivovpn::service::ProcessMode mode) {
  auto env = kivovpn::protection::MakeNetworkProtectionEnvironment(
      [mode] { return mode; }, [](const std::string&) { return 0u; });
  env.program_path = [] { return std::optional<std::string>("/opt/kivovpn/kivovpn-service"); };
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  const bool service = command == "serve";
  NetworkProtection protection(HolderEnvironment(service ? kivovpn::service::ProcessMode::kService
                                                         : kivovpn::service::ProcessMode::kBroker));
  if ((command == "prepare" || service) && argc == 5) {
    protection.SetClientGroup({argv[3], static_cast<uint32_t>(std::stoul(argv[4]))});
    // The service finds its client beside itself; a broker is told where it is.
    if (!protection.BindOwner(argv[2]) ||
        (!service && !protection.SetClientApplication("/opt/kivovpn/kivovpn_windows")) ||
        !protection.Prepare(kivovpn::protection::VpnProtocol::kOpenVpn, {})) {
      return 1;
    }
    // Held until the test kills the process: its permits must go with it.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (command == "recover") {
    std::string sid;
    if (!protection.RecoverPersisted(&sid)) return 1;
    const auto state = protection.QueryState(kivovpn::protection::VpnProtocol::kOpenVpn);
    std::printf("sid=%s phase=%u verified=%d\n", sid.c_str(), state.phase,
                protection.IsPolicyVerified() ? 1 : 0);
    return 0;
  }
  return 2;
}
