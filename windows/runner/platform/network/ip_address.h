// An IPv4 or IPv6 address as bytes: the value type the interfaces, routes and address texts share.
#pragma once

#include <array>
#include <cstdint>

namespace kivovpn::platform {

enum class IpFamily : uint8_t { kIpv4, kIpv6 };

struct IpAddress {
  IpFamily family = IpFamily::kIpv4;  // kIpv4 uses bytes[0..3], the rest stays zero
  std::array<uint8_t, 16> bytes{};
  bool operator==(const IpAddress&) const = default;
};

}  // namespace kivovpn::platform
