// The tunnel adapter's own DNS steps: its servers and its DNS suffix in the adapter DNS store
// (where the system's DNS client reads them), and the resolver cache flush after a DNS change.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"
#include "windows/runner/service/network/action.h"

namespace kivovpn::network {

// Sets the interface's servers (checked and canonical, BuildAdapterDnsServers), or clears them.
class AdapterDnsServersAction : public Action {
 public:
  AdapterDnsServersAction(platform::SystemPaths paths, uint32_t interface_index,
                          std::vector<platform::IpAddress> servers)
      : paths_(std::move(paths)), interface_index_(interface_index), servers_(std::move(servers)) {}

  // A failure is recorded as a DNS set (or, clearing, a DNS delete) with the store's code.
  ActionResult Execute(std::ostream& log) override;
  // "Set adapter DNS servers iface_index=[<index>] dns_servers=[<a,b>]", or
  // "Clear adapter DNS servers iface_index=[<index>]" with no servers.
  std::string ToString() const override;

 private:
  platform::SystemPaths paths_;
  uint32_t interface_index_;
  std::vector<platform::IpAddress> servers_;
};

// Sets the interface's DNS suffix; an empty suffix removes it.
class AdapterDomainSuffixAction : public Action {
 public:
  AdapterDomainSuffixAction(platform::SystemPaths paths, uint32_t interface_index,
                            std::string suffix)
      : paths_(std::move(paths)), interface_index_(interface_index), suffix_(std::move(suffix)) {}

  ActionResult Execute(std::ostream& log) override;
  // "Set adapter domain suffix iface_index=[<index>] suffix=[<suffix>]".
  std::string ToString() const override;

 private:
  platform::SystemPaths paths_;
  uint32_t interface_index_;
  std::string suffix_;
};

// resolvectl flush-caches where the caching resolver runs; without it every lookup reads the
// resolver file afresh, so there is no cache and the step succeeds at once.
class DnsCacheFlushAction : public Action {
 public:
  explicit DnsCacheFlushAction(platform::SystemPaths paths) : paths_(std::move(paths)) {}

  ActionResult Execute(std::ostream& log) override;
  // The flush command's line.
  std::string ToString() const override;

 private:
  platform::SystemPaths paths_;
};

}  // namespace kivovpn::network
