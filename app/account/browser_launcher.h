// Opens an address in the user's default browser through the engine's URL launcher (channel
// "kivovpn/url_launcher", method "launch" with {url}).
#pragma once

#include <QCoro/QCoroTask>
#include <string>

#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kUrlLauncherChannel[] = "kivovpn/url_launcher";

class BrowserLauncher {
 public:
  explicit BrowserLauncher(ChannelClient& client) : client_(client) {}

  // True once the browser was started; false when the launcher declined (null counts as false).
  // Throws the channel's failures, and TypeError for an answer that is not a boolean.
  QCoro::Task<bool> Launch(std::string url) const;

 private:
  ChannelClient& client_;
};

}  // namespace kivovpn::app
