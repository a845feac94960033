/*
 * Builds the parts of the WireGuard runtime and wires them together by reference. The store,
 * diagnostics, configuration file, resolver, tunnel and caller source are members of one object,
 * and the runtime, declared last, is handed references to them. Name resolution and network
 * probing reach it as callbacks.
 */
#include "windows/runner/service/wireguard/system_wireguard_module.h"

#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/service/network/tunnel_network_probe.h"
#include "windows/runner/service/wireguard/resolve_host_addresses.h"

namespace kivovpn::wireguard {

// Members are built in the order of their declaration, not of this list, so a part must stay
// declared above those that use it: the tunnel reads the resolver's host name. `protection` is
// kept by reference and must outlive the module.
SystemWireGuardModule::SystemWireGuardModule(const platform::SystemPaths& paths,
                                             protection::NetworkProtection& protection,
                                             std::string service_program,
                                             native_diagnostics::CallerPolicy policy)
    : store_(paths, platform::SystemClock(), platform::SystemSleeper()),
      diagnostics_(paths, native_diagnostics::SystemUtcClock(), policy),
      config_file_(paths, platform::SystemClock(), diagnostics_),
      resolver_(SystemDnsResolverEnvironment(
          paths, [&protection] { return protection.GetProtectedTunnelLuid(); })),
      tunnel_(paths, std::move(service_program), resolver_.api_host_name, platform::SystemClock(),
              platform::SystemSleeper()),
      runtime_(WireGuardRuntimeEnvironment{
          .clock = platform::SystemClock(),
          .sleeper = platform::SystemSleeper(),
          .tunnel = tunnel_,
          .protection = protection,
          .store = store_,
          .diagnostics = diagnostics_,
          .utc_clock = native_diagnostics::SystemUtcClock(),
          .config_file = config_file_,
          .caller = caller_,
          .resolve_host =
              [this](std::string_view host, uint64_t deadline,
                     std::vector<std::string>& addresses) {
                // Capturing `this` ties the callback to this object's address, which holds because
                // the module cannot be copied.
                return ResolveHostAddresses(resolver_, host, DnsAddressScope::kAnyUnicast, deadline,
                                            addresses);
              },
          .resolve_api_host =
              [this](std::vector<std::string>& addresses) {
                return ResolveApiHost(resolver_, addresses);
              },
          .probe_network =
              [paths](const network::TunnelNetworkExpectation& expectation) {
                // Works on its own copy of the paths, so it does not depend on the constructor's
                // argument.
                return network::ProbeTunnelNetworkState(expectation, paths);
              },
      }) {}

}  // namespace kivovpn::wireguard
