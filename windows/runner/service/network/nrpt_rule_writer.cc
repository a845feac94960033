/*
 * Builds the byte form of an NRPT rule's values and stores them under one registry key. The
 * name-space functions produce the multi-string that WriteNrptRule takes, and JoinTexts can
 * produce its server text. The write picks a base key, creates or opens the rule beneath it, puts
 * both keys through the trust check and then sets the values in one call. It stops at the first
 * failure, which is returned as text; nullopt means success.
 */
#include "windows/runner/service/network/nrpt_rule_writer.h"

#include "windows/runner/platform/core/little_endian.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/registry/registry.h"
#include "windows/runner/service/network/nrpt_base_key.h"
#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {
namespace {

using platform::kErrorSuccess;
using platform::RegistryHive;
using platform::RegistryKey;

constexpr uint32_t kConfigOptionsPlain = 8;
constexpr uint32_t kConfigOptionsDnssec = 10;
constexpr uint32_t kRuleVersion = 2;
constexpr size_t kExcludeNameSpaceNuls = 5;

NrptFailure Failure(std::string message) { return NrptFailure{std::move(message)}; }

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// The local key is created just when the policy key is missing. Any other error on the policy key
// ends the write, because it is then unknown which of the two keys applies.
NrptStatus OpenNrptBaseKey(const RegistryHive& hive, RegistryKey& base) {
  uint32_t error = hive.OpenKey(kNrptGroupPolicyKeyPath, base);
  if (IsMissingRegistryEntry(error)) {
    error = hive.CreateKey(kNrptLocalKeyPath, platform::RegistryKeyOption::kNonVolatile, base);
  } else if (error != kErrorSuccess) {
    return Failure("cannot inspect NRPT policy precedence");
  }
  // The error here comes from whichever call ran last, the open of the policy key or the creation
  // of the local one.
  if (error != kErrorSuccess || !IsTrustedNrptKey(base))
    return Failure("cannot open NRPT base key");
  return std::nullopt;
}

std::vector<uint8_t> DwordBytes(uint32_t value) {
  std::vector<uint8_t> data;
  platform::AppendLe32(data, value);
  return data;
}

// One wait for the disk for all of the rule's values; a failure names the value it stopped at.
NrptStatus SetValues(const RegistryKey& key, std::span<const platform::RegistryValueWrite> values) {
  size_t failed = 0;
  const uint32_t error = key.SetValues(values, &failed);
  if (error == kErrorSuccess) return std::nullopt;
  // An index outside the list gives an empty name instead of a read past the end of the span.
  const std::string_view name = failed < values.size() ? values[failed].name : "";
  return Failure("registry key " + std::string(name) + " error: Win32 error " +
                 std::to_string(error));
}

}  // namespace

std::vector<uint8_t> NrptCatchAllNameSpace() { return {'.', 0, 0}; }

// The domains "a.lan" and "b.lan" give 13 bytes: each name with its own NUL, then the NUL that
// ends the list. Names are copied as they are, so a leading dot is up to the caller.
std::vector<uint8_t> NrptSplitNameSpace(std::span<const std::string> domains) {
  std::vector<uint8_t> out;
  for (const auto& domain : domains) {
    AppendText(out, domain);
    out.push_back(0);
  }
  out.push_back(0);
  // Without domains the loop adds nothing; the second NUL makes the value an empty string followed
  // by the end of the list.
  if (domains.empty()) out.push_back(0);
  return out;
}

// The dot is added here, so the domain comes without one: "corp.lan" gives 1 + 8 + 5 = 14 bytes.
std::vector<uint8_t> NrptExcludeNameSpace(std::string_view domain) {
  std::vector<uint8_t> out{'.'};
  AppendText(out, domain);
  out.insert(out.end(), kExcludeNameSpaceNuls, 0);
  return out;
}

std::string JoinTexts(std::span<const std::string> texts, char separator) {
  std::string joined;
  for (const auto& text : texts) {
    // The first text is told by its address, not by an empty result, so an empty first text still
    // gets its separator: "" and "a" give ";a".
    if (&text != texts.data()) joined.push_back(separator);
    joined += text;
  }
  return joined;
}

// Nothing is rolled back: when setting the values fails, the rule key created or opened here stays
// in place.
NrptStatus WriteNrptRule(const platform::SystemPaths& paths, std::string_view rule_name,
                         std::span<const uint8_t> name_space, std::string_view servers,
                         NrptDnssec dnssec) {
  const RegistryHive hive = RegistryHive::LocalMachine(paths);
  RegistryKey base;
  if (auto failure = OpenNrptBaseKey(hive, base)) return failure;
  RegistryKey rule;
  if (base.CreateSubkey(rule_name, platform::RegistryKeyOption::kNonVolatile, rule) !=
          kErrorSuccess ||
      !IsTrustedNrptKey(rule)) {
    return Failure("cannot create NRPT rule subkey");
  }
  std::vector<uint8_t> servers_value(servers.begin(), servers.end());
  servers_value.push_back(0);
  const bool with_dnssec = dnssec == NrptDnssec::kRequired;
  // These buffers are named locals so that their bytes outlive the SetValues call, as the entries
  // in the list may refer to them.
  const std::vector<uint8_t> dnssec_required = DwordBytes(1);
  const std::vector<uint8_t> dnssec_ipsec_off = DwordBytes(0);
  const std::vector<uint8_t> config_options =
      DwordBytes(with_dnssec ? kConfigOptionsDnssec : kConfigOptionsPlain);
  const std::vector<uint8_t> version = DwordBytes(kRuleVersion);
  std::vector<platform::RegistryValueWrite> values{
      {kNrptNameValueName, platform::kRegMultiSz, name_space},
      {kGenericDnsServersValueName, platform::kRegSz, servers_value}};
  if (with_dnssec) {
    values.push_back({kNrptDnssecRequiredValueName, platform::kRegDword, dnssec_required});
    values.push_back({kNrptDnssecIpsecRequiredValueName, platform::kRegDword, dnssec_ipsec_off});
    values.push_back({kNrptDnssecIpsecEncryptionValueName, platform::kRegDword, dnssec_ipsec_off});
  }
  values.push_back({kNrptConfigOptionsValueName, platform::kRegDword, config_options});
  values.push_back({kNrptVersionValueName, platform::kRegDword, version});
  return SetValues(rule, values);
}

}  // namespace kivovpn::network
