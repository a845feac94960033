/*
 * Flattens the state of an AppController into one JSON object for the driver. ControllerSnapshot
 * reads the getters one by one, and the helpers above it turn enums into fixed words and empty
 * optionals into null. Two of the values, the selected and the connected location, come through
 * AppControllerPeer instead of the controller itself. The key strings and the enum words are what
 * a reader of the snapshot matches on, so renaming one changes the output's format.
 */
#include "app/testing/driver/controller_snapshot.h"

#include <optional>
#include <string>

#include "app/core/testing/app_controller_peer.h"
#include "app/model/stored_preferences.h"
#include "app/texts/app_language.h"

namespace kivovpn::app::driver {
namespace {

// Tests for kOpenVpn only, so every other value comes out as "wireguard"; a further protocol would
// need its own case here.
Json ProtocolJson(std::optional<VpnProtocol> protocol) {
  if (!protocol) return nullptr;
  return *protocol == VpnProtocol::kOpenVpn ? "openvpn" : "wireguard";
}

}  // namespace

const char* StatusName(VpnStatus status) {
  switch (status) {
    case VpnStatus::kDisconnected:
      return "disconnected";
    case VpnStatus::kPreparing:
      return "preparing";
    case VpnStatus::kConnecting:
      return "connecting";
    case VpnStatus::kConnected:
      return "connected";
    case VpnStatus::kDisconnecting:
      return "disconnecting";
    case VpnStatus::kBlocked:
      return "blocked";
    case VpnStatus::kError:
      return "error";
  }
  // Reached only by a value outside the cases above. The switch has no default, so a compiler that
  // warns about unhandled enumerators can point out a new status that lacks its word.
  return "unknown";
}

namespace {

const char* MigrationStatusName(LocationMigrationStatus status) {
  switch (status) {
    case LocationMigrationStatus::kDraining:
      return "draining";
    case LocationMigrationStatus::kActivating:
      return "activating";
    case LocationMigrationStatus::kReady:
      return "ready";
    case LocationMigrationStatus::kBlocked:
      return "blocked";
  }
  // As in StatusName, this is for a value outside the cases; having no migration at all is shown
  // as null by the caller.
  return "unknown";
}

template <typename T>
Json OptionalJson(const std::optional<T>& value) {
  // Only a missing value becomes null: a present 0, false or empty string is kept as it is, so a
  // windowsError of 0 differs from none.
  if (!value) return nullptr;
  return *value;
}

}  // namespace

// Every key is set on every call, with null for what is absent, so a reader can tell "no value"
// from a misspelt key. The getters run one after another with no lock taken here, so the
// controller must not change meanwhile if the fields are to describe one moment.
Json ControllerSnapshot(AppController& controller) {
  Json state = Json::object();
  state["initialized"] = controller.initialized();
  state["status"] = StatusName(controller.vpn_status());
  state["message"] = OptionalJson(controller.message());
  state["activeProtocol"] = ProtocolJson(controller.active_protocol());
  state["retainedProtocol"] = ProtocolJson(controller.retained_protection_protocol());
  state["connectionProtocol"] = ProtocolJson(controller.connection_protocol());
  state["tunnelStateUnconfirmed"] = controller.tunnel_state_unconfirmed();
  state["verificationPending"] = controller.runtimeVerificationPending();
  state["verificationRunning"] = controller.runtimeVerificationRunning();
  state["failureCode"] = OptionalJson(controller.runtime_failure_code());
  state["windowsError"] = OptionalJson(controller.runtime_windows_error());
  state["runtimeOwnedByAnotherUser"] = controller.RuntimeOwnedByAnotherUser();
  state["requiresExplicitDisconnect"] = controller.RequiresExplicitDisconnect();
  state["deferredStartupAutoConnect"] = controller.deferred_startup_auto_connect();
  state["openVpnAvailable"] = controller.openVpnAvailable();
  state["locationsLoading"] = controller.locationsLoading();
  state["locationsAvailable"] = controller.locationCatalogueAvailable();
  state["devicesAvailable"] = controller.deviceCatalogueAvailable();
  state["sessionVerificationPending"] = controller.saved_session_verification_pending();
  const app::testing::AppControllerPeer peer(controller);
  const std::optional<Location>& selected = peer.selected_location();
  // Both branches are made Json because a conditional needs one common type, and the id and
  // nullptr have none.
  state["selectedLocation"] = selected ? Json(selected->id) : Json(nullptr);
  state["connectedLocation"] = OptionalJson(peer.connected_location_id());
  // Only whether a profile exists goes out, none of its contents.
  state["signedIn"] = controller.profile().has_value();
  state["currentDeviceId"] = OptionalJson(controller.current_device_id());
  state["deviceMessage"] = OptionalJson(controller.device_message());
  const std::optional<DeviceEnrollmentIssue>& issue = controller.enrollment_issue();
  // A default Json is null, the same result that OptionalJson gives for a missing value; when
  // there is an issue, the two pairs form an object with a title and a message.
  state["enrollmentIssue"] =
      issue ? Json{{"title", issue->title}, {"message", issue->message}} : Json();
  const std::optional<LocationMigration>& migration = controller.location_migration();
  state["migrationStatus"] = migration ? Json(MigrationStatusName(migration->status)) : Json();
  // The target is asked for twice, first for its presence and then for its id, so the second call
  // relies on the first still holding.
  state["migrationTarget"] =
      controller.migration_target() ? Json(controller.migration_target()->id) : Json();
  state["migrationProgress"] = OptionalJson(controller.migration_progress());
  state["migrationMessage"] = OptionalJson(controller.migration_message());
  state["busy"] = controller.IsBusy();
  state["canChangeNetworkProtection"] = controller.CanChangeNetworkProtection();
  state["theme"] = std::string(ThemeModeName(controller.theme_mode()));
  state["language"] = std::string(StorageValue(controller.language()));
  state["protocolPreference"] =
      std::string(VpnProtocolStorageValue(controller.protocol_preference()));
  const SecuritySettings& security = controller.security_settings();
  state["killSwitch"] = security.kill_switch;
  state["dnsProtection"] = security.dns_protection;
  state["webRtcProtection"] = security.web_rtc_protection;
  state["automaticReconnect"] = security.automatic_reconnect;
  state["launchWithWindows"] = controller.launchWithWindows();
  state["autoConnectOnLaunch"] = controller.autoConnectOnLaunch();
  state["windowsNotifications"] = controller.windowsNotifications();
  state["securitySettingsMessage"] = OptionalJson(controller.security_settings_message());
  state["preferenceMessage"] = OptionalJson(controller.preference_message());
  state["updateMessage"] = OptionalJson(controller.update_message());
  // The automatic reconnect and the tunnel's health.
  state["automaticReconnectAttempts"] = controller.automaticReconnectAttempts();
  state["automaticReconnectRunning"] = controller.automaticReconnectRunning();
  state["automaticReconnectScheduled"] = controller.automaticReconnectScheduled();
  state["healthProbeRunning"] = controller.health_probe_running();
  state["signingIn"] = controller.isSigningIn();
  return state;
}

}  // namespace kivovpn::app::driver
