// The DNS servers set on each network interface by our own setup, as GetAdaptersAddresses would
// show them: kept in the machine registry (volatile, so gone after a restart) per interface index.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/network/network_interfaces.h"

namespace kivovpn::platform {

// Where Windows keeps them: one key per interface (named by its index here) under these, with the
// REG_SZ value "NameServer" listing the servers separated by ",".
inline constexpr std::string_view kTcpipInterfacesKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces";
inline constexpr std::string_view kTcpip6InterfacesKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces";
inline constexpr std::string_view kNameServerValueName = "NameServer";
// The interface's DNS suffix (REG_SZ under its Tcpip key): learnt from DHCP, or set by hand.
inline constexpr std::string_view kDhcpDomainValueName = "DhcpDomain";
inline constexpr std::string_view kDomainValueName = "Domain";

enum class AdapterDomainOrigin { kDhcp, kStatic };

// The entries are kept by interface index only: a reader looks at the interfaces that exist and
// ignores the entries of any other.
class AdapterDnsServers {
 public:
  explicit AdapterDnsServers(const SystemPaths& paths) : paths_(paths) {}

  // Replaces the interface's list (IPv4 servers under Tcpip, IPv6 under Tcpip6, in the given
  // order); an empty list clears it. kErrorAccessDenied when a key fails the trust check.
  uint32_t Set(uint32_t interface_index, std::span<const IpAddress> servers) const;
  uint32_t Clear(uint32_t interface_index) const { return Set(interface_index, {}); }
  // IPv4 servers first, then IPv6; no entry is an empty list. A damaged value gives
  // kErrorInvalidData, an untrusted key kErrorAccessDenied.
  uint32_t Get(uint32_t interface_index, std::vector<IpAddress>& servers) const;

  // Sets the interface's domain of that origin; an empty text removes it, one holding a NUL is
  // refused (kErrorInvalidParameter).
  uint32_t SetDomain(uint32_t interface_index, AdapterDomainOrigin origin,
                     std::string_view domain) const;
  // The DHCP domain, else the static one, else empty (as the DNS client picks it).
  uint32_t GetDomain(uint32_t interface_index, std::string& domain) const;

 private:
  SystemPaths paths_;
};

// A stored "NameServer" text: addresses of the family separated by "," or " " (empty fields are
// skipped), ending at the first NUL, appended to `servers`. False when any field is not an
// address of that family.
bool ParseNameServerList(std::span<const uint8_t> text, IpFamily family,
                         std::vector<IpAddress>& servers);

}  // namespace kivovpn::platform
