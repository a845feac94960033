// The words a line of the native diagnostic log may carry, as membership tests: anything else in
// the file is outside text and never reaches a snapshot as it was written. The desktop client's
// reader keeps these, and the application cleans the events it receives with the same tables.
#pragma once

#include <string_view>

namespace kivovpn::native_log {

bool IsNativeLogArea(std::string_view word);
// The error words of the native programs (a code or an error field that is one of them is kept).
bool IsLocalErrorCodeName(std::string_view word);
// The network steps an OpenVPN snapshot line names.
bool IsNetworkStepName(std::string_view word);
// The OpenVPN engine's states.
bool IsOpenVpnStateName(std::string_view word);
// The stages a connection attempt line reports.
bool IsConnectionStageName(std::string_view word);
// The keys whose values are unsigned 32-bit decimal numbers.
bool IsNumericNativeLogKey(std::string_view key);
// Whether `event` is one the area's writers log.
bool IsBrokerEventName(std::string_view area, std::string_view event);

}  // namespace kivovpn::native_log
