// One NRPT rule written into the machine registry: its name space, its DNS servers and the DNSSEC
// values, under the group-policy key when that exists, else under the local key.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/service/network/nrpt_failure.h"

namespace kivovpn::network {

enum class NrptDnssec { kNotRequested, kRequired };

// The `Name` multi-strings (strings are UTF-8 in our store, so a byte per ASCII character):
// the catch-all ".\0\0"; each domain and a NUL, then a NUL; an exclude rule's "." + domain and five
// NULs (one more empty string than the catch-all form; the resolver reads the same single entry).
std::vector<uint8_t> NrptCatchAllNameSpace();
std::vector<uint8_t> NrptSplitNameSpace(std::span<const std::string> domains);
std::vector<uint8_t> NrptExcludeNameSpace(std::string_view domain);

// The texts joined with the separator (";" for a rule's servers).
std::string JoinTexts(std::span<const std::string> texts, char separator);

// Creates (or opens) the rule key and sets, in this order, `Name` (REG_MULTI_SZ),
// `GenericDNSServers` (REG_SZ with its terminating NUL), the three DNSSEC values when required,
// `ConfigOptions` (10 with DNSSEC, else 8) and `Version` (2), overwriting what was there.
NrptStatus WriteNrptRule(const platform::SystemPaths& paths, std::string_view rule_name,
                         std::span<const uint8_t> name_space, std::string_view servers,
                         NrptDnssec dnssec);

}  // namespace kivovpn::network
