// The settings operations: the save chains of the preferences and of the security switches, and
// the preferences applied at once and restored when their save fails.
#include "app/core/app_controller.h"

namespace kivovpn::app {

bool AppController::CanSaveDisconnectedSecuritySettings() const {
  return !RequiresExplicitDisconnect() && !update_installing_ && !signing_out_ &&
         !command_running_ && !revoking_current_device_;
}

void AppController::ApplySecuritySettings(const SecuritySettings& settings) {
  security_ = settings;
}

void AppController::ConfigureNativeNetworkProtection() {
  wireguard_.ConfigureNetworkProtection(security_.kill_switch, security_.dns_protection,
                                        security_.web_rtc_protection);
  openvpn_.ConfigureNetworkProtection(security_.kill_switch, security_.dns_protection,
                                      security_.web_rtc_protection);
}

}  // namespace kivovpn::app
