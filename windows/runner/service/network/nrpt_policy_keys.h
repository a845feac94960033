// Where the NRPT rules live in the machine registry and how this system's rules are named: shared
// by the rule writer, the stale-rule clean-up and the tunnel probe.
#pragma once

#include <string_view>

namespace kivovpn::network {

// Rules go under the group-policy key when it exists, else under the local key.
inline constexpr std::string_view kNrptGroupPolicyKeyPath =
    "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient\\DnsPolicyConfig";
inline constexpr std::string_view kNrptLocalKeyPath =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

inline constexpr std::string_view kNrptRuleNamePrefix = "KivoVPNDNSRoutingV1-";
inline constexpr std::string_view kGenericDnsServersValueName = "GenericDNSServers";

// The other values of a rule key.
inline constexpr std::string_view kNrptNameValueName = "Name";
inline constexpr std::string_view kNrptDnssecRequiredValueName = "DNSSECValidationRequired";
inline constexpr std::string_view kNrptDnssecIpsecRequiredValueName = "DNSSECQueryIPSECRequired";
inline constexpr std::string_view kNrptDnssecIpsecEncryptionValueName =
    "DNSSECQueryIPSECEncryption";
inline constexpr std::string_view kNrptConfigOptionsValueName = "ConfigOptions";
inline constexpr std::string_view kNrptVersionValueName = "Version";

}  // namespace kivovpn::network
