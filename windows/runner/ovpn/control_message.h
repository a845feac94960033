// The text messages of the control channel once keys are agreed: NUL-terminated ASCII strings
// in the TLS stream, told apart by their prefix (PUSH_REPLY, AUTH_FAILED, RESTART, ...).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace kivovpn::ovpn {

enum class ControlMessageKind : uint8_t {
  kPushReply,
  kAuthFailed,
  kAuthPending,
  kRestart,
  kHalt,
  kInfoPre,
  kInfo,
  kExit,
  kUnknown,  // any other printable message; ignored by the session
};

struct ControlMessage {
  ControlMessageKind kind = ControlMessageKind::kUnknown;
  // Everything after the keyword and its comma ("AUTH_FAILED,reason" -> "reason"); for
  // PUSH_REPLY the whole message, which the push parser reads again.
  std::string text;
};

// Reads one message without its terminating NUL. Trailing CR/LF are dropped; nullopt for an
// empty message or one that holds other control characters or non-ASCII bytes.
std::optional<ControlMessage> ParseControlMessage(std::span<const uint8_t> message);

}  // namespace kivovpn::ovpn
