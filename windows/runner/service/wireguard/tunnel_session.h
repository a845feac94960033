// One running tunnel in the tunnel service: the user-space device and everything set up around it
// (the device's keys and peer, the interface's addresses, MTU, state and DNS servers, its routes
// and the policy rules that send all other traffic through it); all of it goes when the session
// goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/core/wait_handle.h"
#include "windows/runner/platform/network/adapter_dns_servers.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/platform/network/wireguard_device.h"
#include "windows/runner/service/wireguard/tunnel_configuration.h"

namespace kivovpn::wireguard {

// The priorities of the two rules in front of the main table's: main without its default routes
// first, then the tunnel's own table (platform::kTunnelRouteTable) for every packet that does not
// carry the device's own mark (its encrypted packets take the main table). They are the same
// whatever the kill switch, so the device's packets never meet a route into the tunnel.
inline constexpr uint32_t kSuppressDefaultRulePriority = 32764;
inline constexpr uint32_t kTunnelTableRulePriority = 32765;
// How long the device program has to open its control socket.
inline constexpr uint64_t kDeviceStartTimeoutMs = 5000;

class TunnelSession {
 public:
  // Brings the tunnel up on interface `interface_name` in the calling thread's namespace, the
  // device's packets marked with `fwmark`. The device is a child that ends with the calling
  // thread: start and end the session on one thread that lives as long as it. Empty with the
  // error when a step fails (what was made until then is undone).
  static std::unique_ptr<TunnelSession> Start(const platform::SystemPaths& paths,
                                              const TunnelConfiguration& configuration,
                                              const std::string& interface_name, uint32_t fwmark,
                                              uint32_t& error);
  ~TunnelSession();
  TunnelSession(const TunnelSession&) = delete;
  TunnelSession& operator=(const TunnelSession&) = delete;

  // Signalled when the device program ended (the tunnel is down).
  platform::WaitHandle DeviceEnded() const;

 private:
  explicit TunnelSession(const platform::SystemPaths& paths) : dns_servers_(paths) {}
  uint32_t Configure(const TunnelConfiguration& configuration, uint32_t fwmark);

  std::unique_ptr<platform::WireGuardDevice> device_;
  std::unique_ptr<platform::NetworkInterfaces> interfaces_;
  platform::AdapterDnsServers dns_servers_;
  uint32_t index_ = 0;
  bool dns_servers_set_ = false;
  struct TableRoute {
    platform::NetworkRoute route;
    uint32_t table;
  };
  std::vector<TableRoute> routes_;
  std::vector<platform::PolicyRule> rules_;
};

}  // namespace kivovpn::wireguard
