// The message a failed portable swap leaves for the user, after the client was told to exit.
#pragma once

#include <string>
#include <string_view>

namespace kivovpn::update {

inline constexpr std::string_view kSwapFailureTitle = "KivoVPN update";

// The failure text with its Windows error number.
std::string SwapFailureText(uint32_t error);

class UserNotifier {
 public:
  virtual ~UserNotifier() = default;
  virtual void Show(std::string_view title, std::string_view text) = 0;
};

// Standard error and, where the user has a session bus, a desktop notification (notify-send,
// title and text one argument each), given at most 2 s and never waited for longer.
UserNotifier& SystemUserNotifier();

}  // namespace kivovpn::update
