// The name rules by which network recovery tells the product's objects, programs and DNS rules
// from everybody else's. Every comparison is on ASCII-lowered text.
#pragma once

#include <string_view>

namespace kivovpn::recovery {

// Exactly "kivovpn" or "openvpn", or either followed by a space and anything.
bool ObjectNameMatches(std::string_view name);
// The tunnel links the product makes: "kivovpn", or "kivovpn" and decimal digits (the OpenVPN
// engine's link, which stands for the offload adapter here).
bool AdapterNameMatches(std::string_view name);
// A DNS rule key of the product or of an OpenVPN client.
bool DnsRuleNameMatches(std::string_view name);
// The engines that count as live only when they run from the launcher's folder or below it.
bool IsVpnEngineName(std::string_view name);
// The product's service program, which counts wherever it runs.
bool IsServiceProgramName(std::string_view name);

}  // namespace kivovpn::recovery
