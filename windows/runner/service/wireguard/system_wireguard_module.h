// The WireGuard module a serving run uses, with the machine's parts: the caller's secure store and
// diagnostic files, the tunnel service run by this very program, the adapters' DNS servers.
#pragma once

#include <string>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/secure_store/secure_store.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/dispatch/system_dispatch_sources.h"
#include "windows/runner/service/protection/network_protection.h"
#include "windows/runner/service/wireguard/dns_resolver_environment.h"
#include "windows/runner/service/wireguard/system_wireguard_tunnel.h"
#include "windows/runner/service/wireguard/tunnel_config_file.h"
#include "windows/runner/service/wireguard/wireguard_runtime.h"

namespace kivovpn::wireguard {

class SystemWireGuardModule {
 public:
  // `service_program` is the kivovpn-service the tunnel service runs (this program); `policy`
  // is the serving mode's rule for whose diagnostic files a caller-less thread writes.
  SystemWireGuardModule(const platform::SystemPaths& paths,
                        protection::NetworkProtection& protection, std::string service_program,
                        native_diagnostics::CallerPolicy policy);
  SystemWireGuardModule(const SystemWireGuardModule&) = delete;
  SystemWireGuardModule& operator=(const SystemWireGuardModule&) = delete;

  WireGuardRuntime& runtime() { return runtime_; }

 private:
  secure_store::SecureStore store_;
  native_diagnostics::NativeDiagnostics diagnostics_;
  TunnelConfigFile config_file_;
  DnsResolverEnvironment resolver_;
  SystemWireGuardTunnel tunnel_;
  dispatch::CallerTokenAccountSource caller_;
  WireGuardRuntime runtime_;
};

}  // namespace kivovpn::wireguard
