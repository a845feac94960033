/*
 * Turns the bytes of one log line into an event map or refuses the whole line.
 * ParseNativeDiagnosticLog checks the length and the timestamp, splits the rest at single spaces
 * into key=value tokens and hands each to StoreToken, which decides by key what may enter the map.
 * A broken shape or a key already stored refuses the line, while an unknown key is passed over.
 * Area and event are judged as a pair after the last token, since they may come in either order.
 */
#include "windows/runner/client/diagnostics/native_log_line_parser.h"

#include "windows/runner/common/diagnostic_words/native_log_words.h"
#include "windows/runner/platform/core/ascii_case.h"

namespace kivovpn::client::diagnostics {
namespace {

using namespace native_log;

using platform::IsDigit;

// "YYYY-MM-DDThh:mm:ss.mmmZ": only the shape is checked; the calendar is the application's.
bool IsTimestamp(std::string_view text) {
  // Reads 24 characters without a length check, so the caller must have compared the line with
  // kMinNativeLogLineBytes first. A month of 99 passes.
  for (size_t i = 0; i < kNativeLogTimestampBytes; ++i) {
    char expected = 0;
    switch (i) {
      case 4:
      case 7:
        expected = '-';
        break;
      case 10:
        expected = 'T';
        break;
      case 13:
      case 16:
        expected = ':';
        break;
      case 19:
        expected = '.';
        break;
      case 23:
        expected = 'Z';
        break;
      default:
        if (!IsDigit(text[i])) return false;
        continue;
    }
    if (text[i] != expected) return false;
  }
  return true;
}

// Stores a number as the integer it is; anything else is dropped.
void StoreNumber(codec::TypedValueMap& event, std::string_view key, std::string_view value) {
  if (const std::optional<uint32_t> number = ParseDecimalU32(value)) {
    event.emplace(key, static_cast<int64_t>(*number));
  }
}

// The field's value when it is a known word, else the field's placeholder.
void StoreWord(codec::TypedValueMap& event, std::string_view key, std::string_view value,
               bool (*is_known)(std::string_view), std::string_view placeholder) {
  event.emplace(key, is_known(value) ? value : placeholder);
}

enum class TokenResult { kKept, kRejected };

TokenResult StoreToken(codec::TypedValueMap& event, std::string_view key, std::string_view value) {
  if (key.size() > kMaxNativeLogKeyBytes) return TokenResult::kRejected;
  // "timestamp" counts as taken too, since it is stored before the tokens. A key whose value was
  // dropped, or that no branch knows, leaves nothing in the map and may come again.
  if (codec::Find(event, key) != nullptr) return TokenResult::kRejected;
  if (key == "area") {
    if (!IsNativeLogArea(value)) return TokenResult::kRejected;
    event.emplace(key, value);
  } else if (key == "event") {
    // Only the length can be checked here: which names are allowed depends on the area, which may
    // not have been read yet.
    if (value.size() > kMaxNativeLogEventBytes) return TokenResult::kRejected;
    event.emplace(key, value);
  } else if (key == "code") {
    // A code is a number or a name: "1060" is stored as an integer, "none" as that word if it is
    // known, and other text as "unknown_error".
    if (const std::optional<uint32_t> number = ParseDecimalU32(value)) {
      event.emplace(key, static_cast<int64_t>(*number));
    } else {
      StoreWord(event, key, value, IsLocalErrorCodeName, "unknown_error");
    }
  } else if (IsNumericNativeLogKey(key)) {
    StoreNumber(event, key, value);
  } else if (key == "stage") {
    // An unknown stage leaves the key out, unlike the word fields below, which get a placeholder.
    if (IsConnectionStageName(value)) event.emplace(key, value);
  } else if (key == "first_error" || key == "last_error" || key == "failure_before_stop") {
    StoreWord(event, key, value, IsLocalErrorCodeName, "unknown_error");
  } else if (key == "first_failed_action" || key == "last_action") {
    StoreWord(event, key, value, IsNetworkStepName, "unknown");
  } else if (key == "last_event") {
    StoreWord(event, key, value, IsOpenVpnStateName, "unknown");
  }
  return TokenResult::kKept;
}

}  // namespace

std::optional<uint32_t> ParseDecimalU32(std::string_view text) {
  // Ten digits reach at most 9999999999, so the 64-bit sum cannot overflow; 4294967296 passes the
  // loop and is refused by the range check after it.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

std::optional<codec::TypedValueMap> ParseNativeDiagnosticLog(std::span<const uint8_t> bytes) {
  std::string_view line(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.size() < kMinNativeLogLineBytes || line.size() > kMaxNativeLogLineBytes) {
    return std::nullopt;
  }
  if (!IsTimestamp(line) || line[kNativeLogTimestampBytes] != ' ') return std::nullopt;

  codec::TypedValueMap event;
  event.emplace("timestamp", line.substr(0, kNativeLogTimestampBytes));
  size_t position = kNativeLogTimestampBytes + 1;
  while (position < line.size()) {
    size_t end = line.find(' ', position);
    if (end == std::string_view::npos) end = line.size();
    const std::string_view token = line.substr(position, end - position);
    const size_t equals = token.find('=');
    // Two spaces in a row give an empty token, "=5" has no key and "code=" no value; each refuses
    // the line. Only the first '=' splits, so a value may hold more of them.
    if (token.empty() || equals == 0 || equals == std::string_view::npos ||
        equals == token.size() - 1) {
      return std::nullopt;
    }
    if (StoreToken(event, token.substr(0, equals), token.substr(equals + 1)) ==
        TokenResult::kRejected) {
      return std::nullopt;
    }
    // One space at the very end of the line only ends the tokens.
    position = end + 1;
  }

  const codec::TypedValue* area = codec::Find(event, "area");
  const codec::TypedValue* name = codec::Find(event, "event");
  // StoreToken stores both as strings, so the results of AsString can be dereferenced once the
  // entries exist.
  if (area == nullptr || name == nullptr ||
      !IsBrokerEventName(*area->AsString(), *name->AsString())) {
    return std::nullopt;
  }
  return event;
}

}  // namespace kivovpn::client::diagnostics
