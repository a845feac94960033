/*
 * Binds the OpenVPN engine to the live system in one constructor: the store, diagnostics, caller
 * source and offload driver are built first, then handed to the engine together with a set of
 * lambdas. The operations object is built last, over the finished engine. When the engine needs
 * the driver, a network probe, a clean-up of stale state or a nudge, control comes back through
 * those lambdas. Several of them capture this, so the module must stay at one place in memory
 * while the engine can call them.
 */
#include "windows/runner/service/openvpn/system_openvpn_module.h"

#include "windows/runner/common/account_service/api_host_name.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/network/filter_engine.h"
#include "windows/runner/service/network/stale_network_cleanup.h"
#include "windows/runner/service/network/tunnel_network_probe.h"
#include "windows/runner/service/network/tunnel_nudge.h"
#include "windows/runner/service/openvpn/network_tun_setup.h"

namespace kivovpn::openvpn {

// Members are built in the header's declaration order, so one that is passed to another must stay
// declared above it. caller_ is absent from this list but is still default-built before the engine
// receives it.
SystemOpenVpnModule::SystemOpenVpnModule(const platform::SystemPaths& paths,
                                         protection::NetworkProtection& protection,
                                         native_diagnostics::CallerPolicy policy)
    : paths_(paths),
      store_(paths_, platform::SystemClock(), platform::SystemSleeper()),
      diagnostics_(paths_, native_diagnostics::SystemUtcClock(), policy),
      dco_devices_(network::GetModuleDirectory()),
      dco_driver_(paths_, network::GetModuleDirectory(), dco_devices_),
      engine_(OpenVpnEngineEnvironment{
          .clock = platform::SystemClock(),
          .sleeper = platform::SystemSleeper(),
          .protection = protection,
          .store = store_,
          .diagnostics = diagnostics_,
          .utc_clock = native_diagnostics::SystemUtcClock(),
          .caller = caller_,
          .ensure_dco_driver = [this] { return dco_driver_.EnsureDcoDriver(); },
          .is_dco_restart_pending = [this] { return dco_driver_.IsDcoRestartPending(); },
          .new_tun_setup = MakeNetworkTunSetupFactory(paths_, platform::SystemClock()),
          .socket_mark = platform::kFilterPermitMark,
          .probe_network =
              [this](const network::TunnelNetworkExpectation& expectation) {
                return network::ProbeTunnelNetworkState(expectation, paths_);
              },
          .cleanup_stale_network_state =
              [this] { return network::CleanupStaleNetworkState(paths_); },
          // The same question as the WireGuard tunnel's nudge: the account service's host.
          .nudge_tunnel =
              [host = wireguard::ReadApiHostName(paths_)](
                  const network::TunnelNetworkExpectation& expectation) {
                // The host was read once, when the module was built, so each nudge reuses that
                // name.
                return network::SendTunnelNudge(host, expectation.dns_servers,
                                                expectation.interface_index,
                                                platform::SystemClock());
              },
      }),
      operations_(engine_, protection, [this] { return dco_driver_.IsDcoDriverAvailable(); }) {}

}  // namespace kivovpn::openvpn
