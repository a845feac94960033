// What a recorded network failure was about: the command kinds, the owned-route steps, the setup,
// postcondition and DNS steps, each with the name the diagnostics report carries.
#pragma once

#include <cstdint>
#include <string_view>

namespace kivovpn::network {

enum class NetworkCommandKind : uint32_t {
  kNone = 0,
  kCommandOther = 1,
  kCommandRouteAdd = 2,
  kCommandRouteDelete = 3,
  kCommandAddressSet = 4,
  kCommandAddressDelete = 5,
  kCommandInterface = 6,
  kCommandDnsSet = 7,
  kCommandDnsAdd = 8,
  kCommandDnsDelete = 9,
  kCommandDnsFlush = 10,
  kRouteLookup = 11,
  kRouteCreate = 12,
  kRouteRemove = 13,
  kSetupActions = 14,
  kPostconditionAdapter = 15,
  kPostconditionAddress = 16,
  kPostconditionRoute = 17,
  kPostconditionDns = 18,
  kPostconditionReadAdapter = 19,
  kPostconditionReadRoutes = 20,
  kPostconditionReadNrpt = 21,
  kDnsManagerOpen = 22,
  kDnsServiceOpen = 23,
  kDnsNotify = 24,
  kDnsGpoNotify = 25,
};

inline constexpr uint32_t kNetworkCommandKindCount = 26;

// "command_route_add", ...; "unknown" for a value outside the table.
std::string_view NetworkCommandName(uint32_t kind);
inline std::string_view NetworkCommandName(NetworkCommandKind kind) {
  return NetworkCommandName(static_cast<uint32_t>(kind));
}

}  // namespace kivovpn::network
