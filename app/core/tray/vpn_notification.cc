/*
 * Decides whether a step from one VPN status to the next deserves a notification, names that event
 * for traces and words it in the given language. The functions keep no state: the caller supplies
 * both statuses, and an event returned by the first function is what the other two take.
 */
#include "app/core/tray/vpn_notification.h"

#include <QVariantMap>

#include "app/core/controller_texts.h"
#include "app/texts/fill_placeholders.h"

namespace kivovpn::app {

std::optional<VpnNotificationEvent> VpnNotificationEventFor(VpnStatus current,
                                                            bool notifications_enabled,
                                                            bool initialized, VpnStatus previous) {
  // The caller must pass neighbouring statuses. Connected, disconnecting, disconnected gives two
  // silent steps, but skipping the middle one would look like a lost tunnel.
  if (!initialized || !notifications_enabled || current == previous) return std::nullopt;
  // The previous status does not matter here, so a reconnect is announced again.
  if (current == VpnStatus::kConnected) return VpnNotificationEvent::kConnected;
  if (previous == VpnStatus::kConnected &&
      (current == VpnStatus::kDisconnected || current == VpnStatus::kBlocked)) {
    return VpnNotificationEvent::kUnexpectedDisconnection;
  }
  // This also covers a step from connected to error, which counts as an error and not as a lost
  // tunnel.
  if (current == VpnStatus::kError) return VpnNotificationEvent::kImportantError;
  return std::nullopt;
}

std::string_view VpnNotificationEventName(VpnNotificationEvent event) {
  switch (event) {
    case VpnNotificationEvent::kConnected:
      return "connected";
    case VpnNotificationEvent::kUnexpectedDisconnection:
      return "unexpected_disconnection";
    case VpnNotificationEvent::kImportantError:
      return "important_error";
  }
  return "unknown";
}

VpnNotificationText VpnNotificationTextFor(VpnNotificationEvent event, const AppStrings& strings,
                                           const std::optional<std::string>& location_name) {
  switch (event) {
    case VpnNotificationEvent::kConnected: {
      // The body with a placeholder is used only when there is a name to fill it.
      if (!location_name) {
        return {strings.Text(kNotificationConnectedTitle).toStdString(),
                strings.Text(kNotificationConnectedFallbackBody).toStdString()};
      }
      const QVariantMap values{
          {QStringLiteral("location"), QString::fromStdString(*location_name)}};
      return {strings.Text(kNotificationConnectedTitle).toStdString(),
              FillPlaceholders(strings.Text(kNotificationConnectedBody), values).toStdString()};
    }
    case VpnNotificationEvent::kUnexpectedDisconnection:
      return {strings.Text(kNotificationDisconnectedTitle).toStdString(),
              strings.Text(kNotificationDisconnectedBody).toStdString()};
    case VpnNotificationEvent::kImportantError:
      return {strings.Text(kNotificationErrorTitle).toStdString(),
              strings.Text(kNotificationErrorBody).toStdString()};
  }
  // A value outside the enumerators gives an empty title and body.
  return {};
}

}  // namespace kivovpn::app
