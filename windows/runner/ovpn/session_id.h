// The 8-byte session id each peer picks for itself and sends in every control packet; never
// all zero.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace kivovpn::ovpn {

inline constexpr size_t kSessionIdSize = 8;

struct SessionId {
  std::array<uint8_t, kSessionIdSize> bytes{};
  bool IsZero() const {
    for (uint8_t b : bytes) {
      if (b != 0) return false;
    }
    return true;
  }
  bool operator==(const SessionId&) const = default;
};

// A fresh random id for a new connection attempt; nullopt if the generator fails.
std::optional<SessionId> NewSessionId();

}  // namespace kivovpn::ovpn
