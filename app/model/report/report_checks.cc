/*
 * Checks parsed JSON one member at a time and leaves by exception at the first value that breaks a
 * rule. The typed checks look a member up through Member, which folds null into absence and
 * refuses a missing required one, and then test type and range. Walk is the separate recursive
 * pass for limits that hold whatever the key. Nothing here keeps state or changes the document.
 */
#include "app/model/report/report_checks.h"

#include <limits>
#include <optional>

#include "app/model/reply_fields.h"
#include "app/model/report/diagnostic_values.h"
#include "app/runtime/diagnostic_codes.h"
#include "app/runtime/failure.h"

namespace kivovpn::app::report_checks {
namespace {

// Walk refuses only above this, so with the root at depth 0 a value at depth 12 still passes and
// one at 13 does not.
constexpr int kMaxDepth = 12;
constexpr size_t kMaxTextBytes = 128;
constexpr size_t kMaxKeyBytes = 64;
constexpr size_t kMaxListItems = 2000;

// The member's value, or nothing when it is absent or null; a required one must be there.
const Json* Member(const Json& object, std::string_view key, Presence presence) {
  const Json* value = FindMember(object, key);
  if (value != nullptr && value->is_null()) value = nullptr;
  if (value == nullptr && presence == Presence::kRequired) Refuse();
  return value;
}

}  // namespace

void Refuse() { throw FormatError("Invalid structured diagnostic."); }

// Unsigned is tested first because the JSON library also reports unsigned numbers as integers.
// Without that branch 9223372036854775808 would come out negative and could slip past a maximum.
// `out` is written only on success.
bool AsInt64(const Json& value, int64_t& out) {
  if (value.is_number_unsigned()) {
    const uint64_t number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(number);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<int64_t>();
    return true;
  }
  return false;
}

bool Present(const Json& object, std::string_view key) {
  const Json* value = FindMember(object, key);
  return value != nullptr && !value->is_null();
}

// Returns the same reference it was given, so the caller's document must outlive the result.
const Json& Object(const Json& value) {
  if (!value.is_object()) Refuse();
  return value;
}

void Keys(const Json& object, std::initializer_list<std::string_view> allowed) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (const std::string_view name : allowed) known = known || key == name;
    if (!known) Refuse();
  }
}

void Int(const Json& object, std::string_view key, int64_t minimum, int64_t maximum,
         Presence presence) {
  const Json* value = Member(object, key, presence);
  if (value == nullptr) return;
  int64_t number = 0;
  // AsInt64 runs before the comparisons, so `number` is compared only once it is set; 5.0 is a
  // float and is refused even where 5 fits.
  if (!AsInt64(*value, number) || number < minimum || number > maximum) Refuse();
}

void Enum(const Json& object, std::string_view key, std::span<const std::string_view> allowed,
          Presence presence) {
  const Json* value = Member(object, key, presence);
  if (value == nullptr) return;
  if (!value->is_string()) Refuse();
  const std::string& text = value->get_ref<const std::string&>();
  for (const std::string_view name : allowed) {
    if (text == name) return;
  }
  Refuse();
}

void Code(const Json& object, std::string_view key, Presence presence) {
  const Json* value = Member(object, key, presence);
  if (value == nullptr) return;
  if (!value->is_string() || !IsKnownDiagnosticCode(value->get_ref<const std::string&>())) {
    Refuse();
  }
}

void Bool(const Json& object, std::string_view key, Presence presence) {
  const Json* value = Member(object, key, presence);
  if (value != nullptr && !value->is_boolean()) Refuse();
}

void List(const Json& object, std::string_view key, size_t maximum,
          const std::function<void(const Json&)>& item) {
  const Json* value = Member(object, key, Presence::kOptional);
  if (value == nullptr) return;
  if (!value->is_array() || value->size() > maximum) Refuse();
  // Object refuses a non-object entry before `item` sees it, so callbacks need not test for that
  // themselves.
  for (const Json& entry : *value) item(Object(entry));
}

UtcInstant Date(const Json& value) {
  if (!value.is_string()) Refuse();
  const std::optional<UtcInstant> instant =
      ParseDiagnosticTime(value.get_ref<const std::string&>());
  if (!instant) Refuse();
  return *instant;
}

void Walk(const Json& value, int depth) {
  if (depth > kMaxDepth) Refuse();
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    // Held as int64_t by the library, so only the unsigned case below needs a range test.
    case Json::value_t::number_integer:
      return;
    case Json::value_t::number_unsigned: {
      int64_t number = 0;
      if (!AsInt64(value, number)) Refuse();
      return;
    }
    case Json::value_t::string: {
      const std::string& text = value.get_ref<const std::string&>();
      if (text.size() > kMaxTextBytes || ContainsNul(text)) Refuse();
      return;
    }
    case Json::value_t::object:
      for (const auto& [key, member] : value.items()) {
        // Object keys are not visited as values, so their length needs its own test here.
        if (key.size() > kMaxKeyBytes) Refuse();
        Walk(member, depth + 1);
      }
      return;
    case Json::value_t::array:
      if (value.size() > kMaxListItems) Refuse();
      for (const Json& item : value) Walk(item, depth + 1);
      return;
    default:
      // Floating-point numbers above all: a report carries integers only.
      Refuse();
  }
}

}  // namespace kivovpn::app::report_checks
