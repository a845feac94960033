/*
 * Formats and parses rule key names that carry their owner's pid and start time. The parser
 * accepts just the form the formatter produces, which matters because the removal code deletes
 * keys on the strength of a parsed name. A change to one side therefore needs the same change in
 * the other, and rules already stored under the old form would no longer be recognised.
 */
#include "windows/runner/service/network/nrpt_rule_name.h"

#include <limits>

#include "windows/runner/service/network/nrpt_policy_keys.h"

namespace kivovpn::network {
namespace {

// One or more digits, no leading zero unless `allow_zero` and the number is the single digit 0,
// at most `maximum`; consumes up to the next '-' or the end.
std::optional<uint64_t> TakeNumber(std::string_view& rest, uint64_t maximum, bool allow_zero) {
  // Without a dash `find` gives npos, and the minimum turns that into the end of the text.
  const size_t end = std::min(rest.find('-'), rest.size());
  const std::string_view digits = rest.substr(0, end);
  if (digits.empty() || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With maximum 4294967295 and value 429496729, digit 5
    // gives a limit of 429496729 and passes; digit 6 gives 429496728 and is refused.
    if (value > (maximum - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0 && !allow_zero) return std::nullopt;
  // The dash itself stays in `rest`, so the caller can check which separator follows.
  rest.remove_prefix(end);
  return value;
}

}  // namespace

std::string FormatNrptRuleName(const platform::ProcessIdentity& owner,
                               std::optional<uint32_t> index) {
  std::string name(kNrptRuleNamePrefix);
  name += std::to_string(owner.pid) + "-" + std::to_string(owner.start_time);
  if (index) name += "-X" + std::to_string(*index);
  return name;
}

std::optional<platform::ProcessIdentity> CurrentNrptRuleOwner(uint32_t owner_pid) {
  if (owner_pid != platform::CurrentProcessId()) return std::nullopt;
  uint32_t error = 0;
  const auto self = platform::ProcessRef::Open(owner_pid, error);
  if (!self || self->Identity().start_time == 0) return std::nullopt;
  return self->Identity();
}

std::optional<ParsedNrptRuleName> ParseNrptRuleName(std::span<const uint8_t> name) {
  return ParseNrptRuleName(
      std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
}

std::optional<ParsedNrptRuleName> ParseNrptRuleName(std::string_view name) {
  constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
  if (!name.starts_with(kNrptRuleNamePrefix)) return std::nullopt;
  std::string_view rest = name.substr(kNrptRuleNamePrefix.size());
  ParsedNrptRuleName parsed;
  const auto pid = TakeNumber(rest, kMaxU32, false);
  if (!pid || !rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  const auto start_time = TakeNumber(rest, std::numeric_limits<uint64_t>::max(), false);
  if (!start_time) return std::nullopt;
  // After the prefix, "4120-98765-X0" gives pid 4120, start time 98765 and index 0; without "-X0"
  // it is a main rule and returns with no index.
  parsed.owner = {static_cast<uint32_t>(*pid), *start_time};
  if (rest.empty()) return parsed;
  if (!rest.starts_with("-X")) return std::nullopt;
  rest.remove_prefix(2);
  const auto index = TakeNumber(rest, kMaxU32, true);
  // Leftover text disqualifies the name: "-X3-1" stops after the 3 with "-1" remaining.
  if (!index || !rest.empty()) return std::nullopt;
  parsed.index = static_cast<uint32_t>(*index);
  return parsed;
}

}  // namespace kivovpn::network
