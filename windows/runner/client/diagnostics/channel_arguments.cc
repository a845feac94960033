/*
 * Each reader finds its key through FindArgument, settles the absent or null case first, and only
 * then asks the value for the wanted kind.
 */
#include "windows/runner/client/diagnostics/channel_arguments.h"

namespace kivovpn::client {

const codec::TypedValue* FindArgument(const codec::TypedValueMap& arguments, std::string_view key) {
  const auto found = arguments.find(key);
  // The pointer refers into the caller's map, so it must not outlive that map or the entry.
  return found == arguments.end() ? nullptr : &found->second;
}

bool ReadBoolArgument(const codec::TypedValueMap& arguments, std::string_view key, bool& value,
                      bool default_value) {
  const codec::TypedValue* found = FindArgument(arguments, key);
  if (found == nullptr || found->IsNull()) {
    value = default_value;
    return true;
  }
  const std::optional<bool> flag = found->AsBool();
  // A wrong kind returns before the assignment, so the caller's variable keeps its earlier value.
  if (!flag) return false;
  value = *flag;
  return true;
}

bool ReadIntArgument(const codec::TypedValueMap& arguments, std::string_view key, int64_t& value,
                     ArgumentPresence presence) {
  const codec::TypedValue* found = FindArgument(arguments, key);
  if (found == nullptr || found->IsNull()) {
    // Zero is stored even when a required number is missing, so only the return value tells a
    // missing number from a real 0.
    value = 0;
    return presence == ArgumentPresence::kOptional;
  }
  const std::optional<int64_t> number = found->AsInt64();
  if (!number) return false;
  value = *number;
  return true;
}

}  // namespace kivovpn::client
