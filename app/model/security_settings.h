// The four protection switches as the protected store keeps them ("v3|k|d|w|a"), and the older
// forms earlier versions wrote, which are still read. Qt-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

struct SecuritySettings {
  bool kill_switch = true;
  bool dns_protection = true;
  bool web_rtc_protection = true;
  bool automatic_reconnect = true;

  // "v3|" and the four switches as "1" or "0", in the order above.
  std::string ToStorageValue() const;
  // The current form and the two older ones; none when any part is not exactly as written.
  static std::optional<SecuritySettings> TryParse(std::string_view text);

  friend bool operator==(const SecuritySettings&, const SecuritySettings&) = default;
};

// Whether a readable stored text is in an older form and should be written again as v3.
bool IsCurrentSecuritySettingsForm(std::string_view text);

}  // namespace kivovpn::app
