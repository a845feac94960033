/*
 * Sorts a control channel text by its leading keyword and separates the keyword from its
 * arguments. ParseControlMessage trims line ends, refuses anything unprintable, then tries the
 * kPrefixes table in order. A printable text that matches no keyword is returned whole as
 * kUnknown.
 */
#include "windows/runner/ovpn/control_message.h"

#include <array>
#include <string_view>

namespace kivovpn::ovpn {
namespace {

struct Prefix {
  std::string_view keyword;
  ControlMessageKind kind;
};

// Checked in this order: INFO_PRE must win over INFO.
constexpr std::array<Prefix, 8> kPrefixes = {{
    {"AUTH_FAILED", ControlMessageKind::kAuthFailed},
    {"PUSH_REPLY", ControlMessageKind::kPushReply},
    {"RESTART", ControlMessageKind::kRestart},
    {"HALT", ControlMessageKind::kHalt},
    {"INFO_PRE", ControlMessageKind::kInfoPre},
    {"INFO", ControlMessageKind::kInfo},
    {"AUTH_PENDING", ControlMessageKind::kAuthPending},
    {"EXIT", ControlMessageKind::kExit},
}};

}  // namespace

std::optional<ControlMessage> ParseControlMessage(std::span<const uint8_t> message) {
  size_t size = message.size();
  while (size > 0 && (message[size - 1] == '\r' || message[size - 1] == '\n')) --size;
  // A message made only of CR and LF is trimmed to nothing and counts as empty.
  if (size == 0) return std::nullopt;
  // Runs after the trimming, so a CR or LF in the middle still causes a refusal.
  for (size_t i = 0; i < size; ++i) {
    if (message[i] < 0x20 || message[i] > 0x7E) return std::nullopt;
  }
  const std::string_view text(reinterpret_cast<const char*>(message.data()), size);
  ControlMessage parsed;
  for (const Prefix& prefix : kPrefixes) {
    if (!text.starts_with(prefix.keyword)) continue;
    const std::string_view rest = text.substr(prefix.keyword.size());
    // "RESTARTED" is not RESTART: the keyword ends at the text's end or at a comma.
    if (!rest.empty() && rest.front() != ',') continue;
    parsed.kind = prefix.kind;
    if (prefix.kind == ControlMessageKind::kPushReply) {
      parsed.text = std::string(text);
    } else if (!rest.empty()) {
      // Drops the comma: "RESTART,later" gives "later", while a bare "RESTART" leaves the text
      // empty.
      parsed.text = std::string(rest.substr(1));
    }
    return parsed;
  }
  parsed.text = std::string(text);
  return parsed;
}

}  // namespace kivovpn::ovpn
