/*
 * Stores and reads back per-interface DNS servers and domain suffixes as string values in the
 * machine registry, under a key named by the interface index. Server lists are split by address
 * family between two parent keys, while domains live only under the IPv4 one. Writers create the
 * interface key on demand, whereas readers and removers only open it and take a missing key as
 * nothing set. Whichever way the interface key was reached, it must pass the trust check before
 * its values are touched.
 */
#include "windows/runner/platform/network/adapter_dns_servers.h"

#include <algorithm>
#include <string>

#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/network/ip_address_text.h"
#include "windows/runner/platform/registry/registry.h"

namespace kivovpn::platform {
namespace {

std::string_view InterfacesKeyPath(IpFamily family) {
  return family == IpFamily::kIpv4 ? kTcpipInterfacesKeyPath : kTcpip6InterfacesKeyPath;
}

// For IPv4 and index 7 this gives kTcpipInterfacesKeyPath followed by "\7".
std::string InterfaceKeyPath(IpFamily family, uint32_t interface_index) {
  return std::string(InterfacesKeyPath(family)) + "\\" + std::to_string(interface_index);
}

bool IsSeparator(uint8_t c) { return c == ',' || c == ' '; }

// The detailed reason from the trust check is dropped: callers get kErrorAccessDenied whatever
// made it fail.
uint32_t CheckTrust(const RegistryKey& key) {
  uint32_t error = kErrorSuccess;
  return IsTrustedRegistryKey(key, false, false, &error) ? kErrorSuccess : kErrorAccessDenied;
}

// The folders above are shared with other keys of the machine and stay; only the interface's own
// key is volatile.
uint32_t OpenInterfaceKeyForWrite(const RegistryHive& hive, IpFamily family,
                                  uint32_t interface_index, RegistryKey& key) {
  RegistryKey parent;
  const uint32_t error =
      hive.CreateKey(InterfacesKeyPath(family), RegistryKeyOption::kNonVolatile, parent);
  if (error != kErrorSuccess) return error;
  return parent.CreateSubkey(std::to_string(interface_index), RegistryKeyOption::kVolatile, key);
}

// Opens rather than creates, so clearing an interface that was never configured leaves no empty
// key behind. The parent stays open because the interface key is deleted by name through it.
uint32_t ClearFamily(const RegistryHive& hive, IpFamily family, uint32_t interface_index) {
  RegistryKey parent;
  uint32_t error = hive.OpenKey(InterfacesKeyPath(family), parent);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  const std::string name = std::to_string(interface_index);
  RegistryKey key;
  error = parent.OpenSubkey(name, key);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  if ((error = CheckTrust(key)) != kErrorSuccess) return error;
  error = key.DeleteValue(kNameServerValueName);
  // A missing value is no reason to stop: the key may still be there, empty, and is tried for
  // deletion next.
  if (error != kErrorSuccess && error != kErrorFileNotFound) return error;
  // The key goes with its last value; one that holds other values stays.
  error = parent.DeleteSubkey(name);
  // Both results mean the server list is gone: the key either still holds something else, such as
  // a domain, or has already disappeared.
  if (error == kErrorDirNotEmpty || error == kErrorFileNotFound) return kErrorSuccess;
  return error;
}

uint32_t WriteFamily(const RegistryHive& hive, IpFamily family, uint32_t interface_index,
                     const std::vector<IpAddress>& servers) {
  std::string text;
  for (const auto& server : servers) {
    if (!text.empty()) text.push_back(',');
    text += FormatIpAddress(server);
  }
  RegistryKey key;
  uint32_t error = OpenInterfaceKeyForWrite(hive, family, interface_index, key);
  if (error != kErrorSuccess) return error;
  if ((error = CheckTrust(key)) != kErrorSuccess) return error;
  return key.SetValue(kNameServerValueName, kRegSz,
                      {reinterpret_cast<const uint8_t*>(text.data()), text.size()});
}

// Appends to the list without clearing it, which lets Get gather both families in one vector. A
// missing key or value adds nothing and still succeeds.
uint32_t ReadFamily(const RegistryHive& hive, IpFamily family, uint32_t interface_index,
                    std::vector<IpAddress>& servers) {
  RegistryKey key;
  uint32_t error = hive.OpenKey(InterfaceKeyPath(family, interface_index), key);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  if ((error = CheckTrust(key)) != kErrorSuccess) return error;
  RegistryValue value;
  error = key.QueryValue(kNameServerValueName, value);
  if (error == kErrorFileNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  if (value.type != kRegSz) return kErrorInvalidData;
  return ParseNameServerList(value.data, family, servers) ? kErrorSuccess : kErrorInvalidData;
}

}  // namespace

uint32_t AdapterDnsServers::Set(uint32_t interface_index,
                                std::span<const IpAddress> servers) const {
  if (interface_index == 0) return kErrorInvalidParameter;
  const RegistryHive hive = RegistryHive::LocalMachine(paths_);
  // The families are written one after the other, not as a unit: if IPv6 fails, the IPv4 change is
  // already stored.
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    std::vector<IpAddress> of_family;
    std::copy_if(servers.begin(), servers.end(), std::back_inserter(of_family),
                 [family](const IpAddress& server) { return server.family == family; });
    const uint32_t error = of_family.empty()
                               ? ClearFamily(hive, family, interface_index)
                               : WriteFamily(hive, family, interface_index, of_family);
    if (error != kErrorSuccess) return error;
  }
  return kErrorSuccess;
}

uint32_t AdapterDnsServers::Get(uint32_t interface_index, std::vector<IpAddress>& servers) const {
  servers.clear();
  if (interface_index == 0) return kErrorInvalidParameter;
  const RegistryHive hive = RegistryHive::LocalMachine(paths_);
  for (const IpFamily family : {IpFamily::kIpv4, IpFamily::kIpv6}) {
    if (const uint32_t error = ReadFamily(hive, family, interface_index, servers);
        error != kErrorSuccess) {
      // Drops IPv4 servers already gathered, and any parsed before a bad field, so a failed call
      // never returns part of a list.
      servers.clear();
      return error;
    }
  }
  return kErrorSuccess;
}

uint32_t AdapterDnsServers::SetDomain(uint32_t interface_index, AdapterDomainOrigin origin,
                                      std::string_view domain) const {
  // GetDomain cuts the stored text at its first NUL, so a domain holding one could not be read
  // back whole.
  if (interface_index == 0 || domain.find('\0') != std::string_view::npos) {
    return kErrorInvalidParameter;
  }
  const std::string_view value_name =
      origin == AdapterDomainOrigin::kDhcp ? kDhcpDomainValueName : kDomainValueName;
  const RegistryHive hive = RegistryHive::LocalMachine(paths_);
  RegistryKey key;
  uint32_t error = kErrorSuccess;
  // Removal must not create the key it wants to empty, so it only opens it; a missing key means
  // there is no domain to remove.
  if (domain.empty()) {
    error = hive.OpenKey(InterfaceKeyPath(IpFamily::kIpv4, interface_index), key);
    if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  } else {
    error = OpenInterfaceKeyForWrite(hive, IpFamily::kIpv4, interface_index, key);
  }
  if (error != kErrorSuccess) return error;
  if ((error = CheckTrust(key)) != kErrorSuccess) return error;
  if (!domain.empty()) {
    return key.SetValue(value_name, kRegSz,
                        {reinterpret_cast<const uint8_t*>(domain.data()), domain.size()});
  }
  // Only the value goes here. The key stays even when this was its last value, unlike in
  // ClearFamily.
  error = key.DeleteValue(value_name);
  return error == kErrorFileNotFound ? kErrorSuccess : error;
}

uint32_t AdapterDnsServers::GetDomain(uint32_t interface_index, std::string& domain) const {
  domain.clear();
  if (interface_index == 0) return kErrorInvalidParameter;
  RegistryKey key;
  uint32_t error = RegistryHive::LocalMachine(paths_).OpenKey(
      InterfaceKeyPath(IpFamily::kIpv4, interface_index), key);
  if (error == kErrorFileNotFound || error == kErrorPathNotFound) return kErrorSuccess;
  if (error != kErrorSuccess) return error;
  if ((error = CheckTrust(key)) != kErrorSuccess) return error;
  // The order sets the precedence. A value that is present but empty does not end the search: with
  // an empty DHCP domain and a static "lan", the result is "lan".
  for (const std::string_view name : {kDhcpDomainValueName, kDomainValueName}) {
    RegistryValue value;
    error = key.QueryValue(name, value);
    if (error == kErrorFileNotFound) continue;
    if (error != kErrorSuccess) return error;
    if (value.type != kRegSz) return kErrorInvalidData;
    // The data may or may not end in a NUL; the copy stops at the first one, or at the end of the
    // data if there is none.
    domain.assign(value.data.begin(), std::find(value.data.begin(), value.data.end(), 0));
    if (!domain.empty()) return kErrorSuccess;
  }
  return kErrorSuccess;
}

bool ParseNameServerList(std::span<const uint8_t> text, IpFamily family,
                         std::vector<IpAddress>& servers) {
  const auto end = std::find(text.begin(), text.end(), uint8_t{0});
  auto field = text.begin();
  while (field != end) {
    if (IsSeparator(*field)) {
      ++field;
      continue;
    }
    const auto field_end = std::find_if(field, end, IsSeparator);
    const std::string_view piece(reinterpret_cast<const char*>(&*field),
                                 static_cast<size_t>(field_end - field));
    const auto address = ParseIpAddress(piece);
    // Addresses parsed before the bad field are already in the caller's vector, so on false the
    // caller must discard them, as Get does.
    if (!address || address->family != family) return false;
    servers.push_back(*address);
    field = field_end;
  }
  return true;
}

}  // namespace kivovpn::platform
