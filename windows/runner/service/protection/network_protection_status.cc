/*
 * Turns the protection's state and its packed failure record into reply maps, reading the source
 * once per map so that its fields belong to the same moment.
 */
#include "windows/runner/service/protection/network_protection_status.h"

#include "windows/runner/service/protection/filtering_failure.h"

namespace kivovpn::protection {

codec::TypedValueMap BuildNetworkProtectionStatus(NetworkProtection& protection,
                                                  VpnProtocol protocol) {
  const NetworkProtectionState state = protection.QueryState(protocol);
  // A phase other than 1 or 2 reads as inactive.
  const char* phase = state.phase == 2 ? "tunnel" : state.phase == 1 ? "prepared" : "inactive";
  codec::TypedValueMap map;
  map.insert_or_assign("active", state.active);
  map.insert_or_assign("killSwitch", state.kill_switch);
  map.insert_or_assign("phase", phase);
  return map;
}

codec::TypedValueMap FilteringFailureDetails(uint64_t failure) {
  // A record of 0x0000000300000005 splits into stage 3 and error 5.
  const auto stage = static_cast<uint32_t>(failure >> 32);
  const auto error = static_cast<uint32_t>(failure);
  const std::string_view name = FilteringStageName(stage);
  codec::TypedValueMap map;
  if (name.empty() || error == 0) return map;
  map.insert_or_assign("stage", name);
  // Widened to 64 bits so that a code above 0x7FFFFFFF stays positive: 0x80070005 is sent as
  // 2147942405.
  map.insert_or_assign("win32_error", static_cast<int64_t>(error));
  return map;
}

codec::TypedValueMap FilteringFailureDetails(const NetworkProtection& protection) {
  return FilteringFailureDetails(protection.LastFilteringFailure());
}

}  // namespace kivovpn::protection
