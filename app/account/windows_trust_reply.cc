/*
 * Turns the reply to a certificate check into a verdict, or throws FormatError at the first thing
 * that does not fit. The checks run from the outside in: the map and its keys, the values and
 * whether they agree with each other, and last the anchor, whose rule depends on the trusted flag.
 */
#include "app/account/windows_trust_reply.h"

#include <array>
#include <string_view>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// A key outside this list makes the whole reply invalid, so a new reply field must be added here
// before the sender uses it.
constexpr std::array<std::string_view, 5> kKeys = {"trusted", "anchor_der", "trust_status",
                                                   "windows_error", "certificate_role"};
constexpr int64_t kMaxStatus = 4294967295;
constexpr size_t kMaxAnchorBytes = 65536;

bool IsKnownKey(const codec::TypedValue& key) {
  const std::string* text = key.AsString();
  if (text == nullptr) return false;
  for (const std::string_view known : kKeys) {
    if (*text == known) return true;
  }
  return false;
}

// An integer 0..4294967295 of either width, or none when absent.
std::optional<int64_t> Status(const codec::TypedValueMap& map, std::string_view key) {
  const codec::TypedValue* value = codec::Find(map, key);
  if (value == nullptr) return std::nullopt;
  // A value of another type yields no number and so throws like one out of range; -1 and
  // 4294967296 are both refused.
  const std::optional<int64_t> number =
      value->IsInt32() || value->IsInt64() ? value->AsInt64() : std::nullopt;
  if (!number || *number < 0 || *number > kMaxStatus) {
    throw FormatError("Invalid Windows TLS verification status.");
  }
  return number;
}

}  // namespace

WindowsTrustVerdict CheckWindowsTrustReply(const codec::TypedValue& reply) {
  const codec::TypedValueMap* map = reply.AsMap();
  if (map == nullptr) throw FormatError("Invalid Windows TLS verification response.");
  for (const auto& [key, value] : *map) {
    if (!IsKnownKey(key)) throw FormatError("Invalid Windows TLS verification response.");
  }
  const codec::TypedValue* trusted = codec::Find(*map, "trusted");
  if (trusted == nullptr || !trusted->IsBool()) {
    throw FormatError("Invalid Windows TLS verification response.");
  }

  WindowsTrustVerdict verdict;
  verdict.trusted = *trusted->AsBool();
  verdict.trust_status = Status(*map, "trust_status");
  verdict.windows_error = Status(*map, "windows_error");
  if (verdict.trust_status.has_value() != verdict.windows_error.has_value()) {
    throw FormatError("Incomplete Windows TLS verification status.");
  }
  if (const codec::TypedValue* role = codec::Find(*map, "certificate_role")) {
    const std::string* text = role->AsString();
    if (text != nullptr && *text == "ca") {
      verdict.role_code = "ca_chain";
    } else if (text != nullptr && *text == "server") {
      verdict.role_code = "server_certificate";
    } else {
      throw FormatError("Invalid Windows TLS certificate role.");
    }
  }
  // Absent counts as 0 here, so a trusted reply may leave both statuses out, but trusted with a
  // status of 5 is refused.
  if (verdict.trusted && (verdict.trust_status.value_or(0) != 0 ||
                          verdict.windows_error.value_or(0) != 0)) {
    throw FormatError("Contradictory Windows TLS verification status.");
  }

  const codec::TypedValue* anchor = codec::Find(*map, "anchor_der");
  // An anchor beside a refusal is an error even when it is empty or of the wrong type, because
  // only its presence is tested.
  if (!verdict.trusted) {
    if (anchor != nullptr) throw FormatError("Unexpected Windows TLS trust anchor.");
    return verdict;
  }
  // From here the reply is trusted, so a missing anchor and one that is not a byte array fail
  // alike.
  const std::vector<uint8_t>* bytes = anchor != nullptr ? anchor->AsByteArray() : nullptr;
  if (bytes == nullptr || bytes->empty() || bytes->size() > kMaxAnchorBytes) {
    throw FormatError("Invalid Windows TLS trust anchor.");
  }
  verdict.anchor_der = *bytes;
  return verdict;
}

}  // namespace kivovpn::app
