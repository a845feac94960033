// Host names the resolver asks for: checked and normalised before any query is made.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kivovpn::wireguard {

inline constexpr size_t kMaxHostNameLength = 253;
inline constexpr size_t kMaxLabelLength = 63;

// 1 to 253 characters after one trailing dot is dropped, labels of 1 to 63 letters, digits and
// hyphens that neither begin nor end with a hyphen. `normalised` gets the name in lower case
// without the trailing dot; it is left alone when the name is refused.
bool IsValidHostName(std::string_view name, std::string& normalised);

}  // namespace kivovpn::wireguard
