// The application's side of the channel "kivovpn/update": the installation environment, and the
// desktop client's prepare, install and discard of a downloaded and verified package. The desktop
// client's errors pass as ChannelError for the update controller to read their details.
#pragma once

#include <QCoro/QCoroTask>
#include <string>

#include "app/account/windows_update_models.h"
#include "app/runtime/channel_client.h"

namespace kivovpn::app {

inline constexpr char kUpdateChannel[] = "kivovpn/update";
inline constexpr char kMissingUpdateEnvironment[] = "Missing Windows update environment.";
// The most a prepared package's token may hold.
inline constexpr size_t kMaxUpdateTokenCharacters = 1024;

class WindowsUpdateBridge {
 public:
  explicit WindowsUpdateBridge(ChannelClient& client) : client_(client) {}

  // FormatError kMissingUpdateEnvironment for a null answer, TypeError for an answer that is not
  // a map, and the environment's own FormatErrors.
  QCoro::Task<WindowsUpdateEnvironment> GetEnvironment() const;
  // Has the desktop client download and verify `release`; the token it keeps the package under.
  // An answer that is not 1 to 1,024 characters of printable text fails with the
  // WindowsUpdateFailure "update_not_prepared".
  QCoro::Task<std::string> PrepareUpdate(WindowsUpdateRelease release) const;
  QCoro::Task<> InstallUpdate(std::string token) const;
  QCoro::Task<> DiscardUpdate(std::string token) const;

 private:
  ChannelClient& client_;
};

// The prepare call's answer as a token: 1 to 1,024 UTF-16 units, none at or below U+0020 and no
// U+007F.
bool IsUpdateToken(const codec::TypedValue& answer);

}  // namespace kivovpn::app
