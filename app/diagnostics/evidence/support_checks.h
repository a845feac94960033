// The small checks the support evidence is read with. Each refuses with the one FormatError
// kInvalidSupportEvidence; a member that is absent or null counts as not given.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "app/model/models.h"

namespace kivovpn::app::support_checks {

inline constexpr int64_t kMaxUint32 = 4294967295LL;
// Objects of the Windows side never carry more members than this.
inline constexpr size_t kMaxMembers = 40;

[[noreturn]] void Refuse();

// An object of at most 40 members (JSON keys are always texts).
const Json& Map(const Json& value);
void Keys(const Json& object, std::initializer_list<std::string_view> allowed);
// The member's value; null when absent or null.
const Json* Given(const Json& object, std::string_view key);
// A text in `allowed`.
const Json& Enum(const Json& value, std::span<const std::string_view> allowed);
// Each given key, an integer 0..maximum, copied to `out` in the order of `keys`.
void IntFields(const Json& object, std::initializer_list<std::string_view> keys, Json& out,
               int64_t maximum = kMaxUint32);
// Each given key, a boolean, copied to `out` in the order of `keys`.
void BoolFields(const Json& object, std::initializer_list<std::string_view> keys, Json& out);
// binary_version, when given, a text of one to four dot-separated runs of 1..5 digits.
void Version(const Json& object, Json& out);
// An integer value within 0..maximum.
bool IsIntIn(const Json& value, int64_t maximum);
// "20YY-MM-DDTHH:MM:SS[.f{1,6}]Z", at most 32 characters, a real UTC date and time.
bool IsTimestamp(const Json& value);

}  // namespace kivovpn::app::support_checks
