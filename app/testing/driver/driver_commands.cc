/*
 * Maps command names to coroutines that unpack JSON arguments, await one or more operations of the
 * controller, its parts or the channel client, and pack the outcome as JSON. Arguments are checked
 * first, so an unreadable one throws before any operation has begun. Commands keep no state of
 * their own between calls: what one leaves behind lives in the controller, where a later command
 * finds it. Many answer null, which says only that the operation ended without throwing; its
 * effect has to be read from the controller's state. The table at the end is the one place where a
 * command gets its name.
 */
#include "app/testing/driver/driver_commands.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/account/windows_update_controller.h"
#include "app/account/windows_update_models.h"
#include "app/core/testing/app_controller_peer.h"
#include "app/diagnostics/evidence/diagnostic_support.h"
#include "app/diagnostics/runs/app_diagnostics.h"
#include "app/model/stored_preferences.h"
#include "app/runtime/detach.h"
#include "app/testing/driver/controller_snapshot.h"
#include "app/testing/driver/stall_probe.h"
#include "app/texts/app_language.h"
#include "windows/runner/platform/core/secret_bytes.h"

namespace kivovpn::app::driver {
namespace {

// Returns a reference into the caller's JSON, valid only as long as that object. Arguments that
// are not an object, such as null or a list, count as missing the name, so the caller gets the
// same error for both.
const Json& Argument(const Json& arguments, const char* name) {
  if (!arguments.is_object() || !arguments.contains(name)) {
    throw std::invalid_argument(std::string("missing argument ") + name);
  }
  return arguments.at(name);
}

// Strict about the type: 1 or "true" is refused and not converted.
bool BoolArgument(const Json& arguments, const char* name) {
  const Json& value = Argument(arguments, name);
  if (!value.is_boolean()) throw std::invalid_argument(std::string(name) + " is not a boolean");
  return value.get<bool>();
}

// Returns a copy, so the text may be moved or kept across a suspension whatever becomes of the
// arguments.
std::string TextArgument(const Json& arguments, const char* name) {
  const Json& value = Argument(arguments, name);
  if (!value.is_string()) throw std::invalid_argument(std::string(name) + " is not a text");
  return value.get<std::string>();
}

// The stored form of a choice read back: an unknown text would quietly become the default.
template <typename T>
T Choice(const Json& arguments, const char* name,
         T (*from_storage)(std::optional<std::string_view>), std::string_view (*storage)(T)) {
  const std::string text = TextArgument(arguments, name);
  const T choice = from_storage(text);
  // The round trip finds unknown texts without a list of the known ones: a text that fell back to
  // the default comes back as the default's own name, which differs from what was sent. It needs
  // the two functions to be exact inverses for each value, so a choice with a second accepted
  // spelling would be refused here in that spelling.
  if (storage(choice) != text) throw std::invalid_argument("unknown " + std::string(name));
  return choice;
}

// The names come out sorted, since the table is a std::map, and include this command's own.
QCoro::Task<Json> ListCommands(DriverTarget, Json) {
  Json names = Json::array();
  for (const auto& [name, command] : DriverCommands()) names.push_back(name);
  co_return names;
}

// The reply waits for the whole start of the controller, so a test that has it may go on to
// commands that need an initialized controller.
QCoro::Task<Json> Initialize(DriverTarget target, Json) {
  co_await target.controller.Initialize();
  co_return Json(nullptr);
}

QCoro::Task<Json> State(DriverTarget target, Json) {
  // Nothing is awaited here, so the snapshot shows the controller at one moment between its own
  // steps.
  Json state = ControllerSnapshot(target.controller);
  co_return state;
}

// The trigger is fixed to the manual one, so a test cannot use this command to act as another
// trigger.
QCoro::Task<Json> RetryRuntimeVerification(DriverTarget target, Json) {
  co_await target.controller.RetryRuntimeVerification(VerificationTrigger::kManual);
  co_return Json(nullptr);
}

QCoro::Task<Json> SetTheme(DriverTarget target, Json arguments) {
  // Both function pointers fix the type that Choice returns, and a bad mode throws here, before
  // the controller is touched.
  const ThemeMode mode = Choice(arguments, "mode", &ThemeModeFromStorage, &ThemeModeName);
  co_await target.controller.SetTheme(mode);
  co_return Json(nullptr);
}

QCoro::Task<Json> SetLanguage(DriverTarget target, Json arguments) {
  const AppLanguage language = Choice(arguments, "language", &FromStorage, &StorageValue);
  co_await target.controller.SetLanguage(language);
  co_return Json(nullptr);
}

QCoro::Task<Json> SetProtocolPreference(DriverTarget target, Json arguments) {
  const VpnProtocolPreference preference =
      Choice(arguments, "preference", &VpnProtocolFromStorage, &VpnProtocolStorageValue);
  co_await target.controller.SetProtocolPreference(preference);
  co_return Json(nullptr);
}

// A null reply does not say that a connection stands: the test reads the status from the
// controller's state or from the reported events.
QCoro::Task<Json> QuickConnect(DriverTarget target, Json) {
  co_await target.controller.QuickConnect();
  co_return Json(nullptr);
}

QCoro::Task<Json> RenewOpenVpnProfile(DriverTarget target, Json) {
  co_await target.controller.RenewOpenVpnProfile();
  co_return Json(nullptr);
}

QCoro::Task<Json> RetryConnection(DriverTarget target, Json) {
  co_await target.controller.RetryConnection();
  co_return Json(nullptr);
}

// {"email", "password"}: the controller's own sign-in, then the catalogue and its first location
// chosen; {"userId"}, or {"signedIn": false, "message"} when it failed. The password and the
// token stay out of the reply and every trace.
QCoro::Task<Json> SignIn(DriverTarget target, Json arguments) {
  std::string email = TextArgument(arguments, "email");
  std::string password = TextArgument(arguments, "password");
  // The secret has to be built before the string is cleared, since its bytes are copied from
  // there.
  platform::SecretBytes secret(password.begin(), password.end());
  platform::WipeAndClear(password);
  const bool signed_in = co_await target.controller.SignIn(std::move(email), std::move(secret));
  // A sign-in reported as good but without a profile is refused too, because the reply below reads
  // the user id through the profile.
  if (!signed_in || !target.controller.profile()) {
    Json refused{{"signedIn", false},
                 {"message", target.controller.message().value_or(std::string())}};
    co_return refused;
  }
  // The catalogue is asked of the controller's API client directly and then put into the
  // controller through its test peer, which reaches state that has no public setter for this.
  app::testing::AppControllerPeer peer(target.controller);
  std::vector<Location> locations = co_await peer.api().Locations();
  std::optional<Location> first;
  // Copied before the list is moved away on the next line. An empty catalogue leaves no location
  // selected, and the sign-in still counts as done.
  if (!locations.empty()) first = locations.front();
  peer.SetLocations(std::move(locations));
  peer.SetSelectedLocation(std::move(first));
  Json result{{"signedIn", true}, {"userId", target.controller.profile()->user_id}};
  co_return result;
}

// {}: the controller's sign-out; {"signedOut", "message"}.
QCoro::Task<Json> SignOut(DriverTarget target, Json) {
  // Success is judged by what is left afterwards: signedOut is true exactly when the controller
  // has no profile any more. A missing message is sent as an empty text, not as null.
  co_await target.controller.SignOut();
  Json result{{"signedOut", !target.controller.profile().has_value()},
              {"message", target.controller.message().value_or(std::string())}};
  co_return result;
}

// The switches: {"on": bool}.
template <QCoro::Task<> (AppController::*Set)(bool)>
QCoro::Task<Json> SetSwitch(DriverTarget target, Json arguments) {
  // The setter is a template argument and not a run-time one, so that each switch becomes a plain
  // function with the signature the command table stores. A new switch needs only a table entry,
  // if its setter takes one bool and returns a QCoro::Task<>.
  const bool on = BoolArgument(arguments, "on");
  co_await (target.controller.*Set)(on);
  co_return Json(nullptr);
}

// Tests compare these texts, so renaming one changes the driver's protocol. The switch has no
// default case, which lets a compiler warn when a new result has no name; "unknown" is left for
// such a value.
const char* RevocationName(AppController::DeviceRevocationResult result) {
  switch (result) {
    case AppController::DeviceRevocationResult::kRevoked:
      return "revoked";
    case AppController::DeviceRevocationResult::kRevokedWithLocalCleanupWarning:
      return "revokedWithLocalCleanupWarning";
    case AppController::DeviceRevocationResult::kFailed:
      return "failed";
  }
  return "unknown";
}

// Kept apart from the enumerators' own spelling for the same reason as the revocation names, with
// "unknown" again for a value without a case.
const char* PreparationName(LocationChangePreparation preparation) {
  switch (preparation) {
    case LocationChangePreparation::kUnavailable:
      return "unavailable";
    case LocationChangePreparation::kMigrationInProgress:
      return "migrationInProgress";
    case LocationChangePreparation::kAlreadyOnTarget:
      return "alreadyOnTarget";
    case LocationChangePreparation::kSelectedLocally:
      return "selectedLocally";
    case LocationChangePreparation::kConfirmationRequired:
      return "confirmationRequired";
  }
  return "unknown";
}

QCoro::Task<Json> RefreshDevices(DriverTarget target, Json) {
  co_await target.controller.RefreshDevices();
  co_return Json(nullptr);
}

// {}: the device list read again, then this computer's device revoked as the devices page would;
// {"result", "deviceId", "deviceMessage"}, the result "failed" without a device of this computer.
QCoro::Task<Json> RevokeCurrentDevice(DriverTarget target, Json) {
  // The refresh comes first because the current device is looked up in what the controller holds
  // after it.
  co_await target.controller.RefreshDevices();
  const VpnDevice* current = target.controller.CurrentDevice();
  // The null deviceId tells this case from a revocation that was tried and failed, which carries
  // the id of the device.
  if (current == nullptr) {
    Json none{{"result", "failed"}, {"deviceId", nullptr}, {"deviceMessage", nullptr}};
    co_return none;
  }
  // Copied because the pointer leads into the controller's own data, which may change while the
  // revocation is awaited. The id is copied once more, as the device itself is moved into the call
  // and the reply still needs it.
  VpnDevice device = *current;
  const std::string id = device.device_id;
  const AppController::DeviceRevocationResult result =
      co_await target.controller.RevokeDevice(std::move(device));
  // Read after the revocation, and sent whatever the result was, so a message alone does not mean
  // failure.
  const std::optional<std::string>& message = target.controller.device_message();
  Json reply{{"result", RevocationName(result)},
             {"deviceId", id},
             {"deviceMessage", message ? Json(*message) : Json(nullptr)}};
  co_return reply;
}

// {"locationId"}: the catalogue's entry prepared as the locations page would; the answer's name.
QCoro::Task<Json> PrepareLocationChange(DriverTarget target, Json arguments) {
  const std::string id = TextArgument(arguments, "locationId");
  std::optional<Location> wanted;
  // The match is copied out, so nothing refers to the catalogue during the await below. The loop
  // runs to the end: if two entries shared an id, the later one would be taken.
  for (const Location& location : target.controller.locations()) {
    if (location.id == id) wanted = location;
  }
  // An id that is not in the catalogue is an argument error, thrown before the controller is
  // asked, and so differs from the answer "unavailable".
  if (!wanted) throw std::invalid_argument("no location " + id + " in the catalogue");
  const LocationChangePreparation preparation =
      co_await target.controller.PrepareLocationChange(std::move(*wanted));
  // The reply is a bare JSON text such as "confirmationRequired", not an object. Confirming is a
  // command of its own, so a test can look at the state in between.
  Json name = PreparationName(preparation);
  co_return name;
}

QCoro::Task<Json> ConfirmPreparedLocationChange(DriverTarget target, Json) {
  // Takes no location: it acts on what an earlier preparation left in the controller.
  co_await target.controller.ConfirmPreparedLocationChange();
  co_return Json(nullptr);
}

// The update controller's state: {"status", "failure", "version", "prepared", "installationMode"}.
Json UpdateState(AppController& controller) {
  WindowsUpdateController& updates = controller.updates();
  Json state{{"status", std::string(NameOf(updates.status()))},
             {"failure", updates.failure() ? Json(updates.failure()->ToString()) : Json(nullptr)},
             {"prepared", updates.HasPreparedUpdate()}};
  // Version and installation mode come from the same optional, so they are both null or both set.
  const std::optional<WindowsUpdateEnvironment>& environment = updates.environment();
  state["version"] = environment ? Json(environment->version.ToString()) : Json(nullptr);
  state["installationMode"] =
      environment ? Json(std::string(NameOf(environment->installation_mode))) : Json(nullptr);
  return state;
}

// {}: the update check; the update state after it.
QCoro::Task<Json> CheckForUpdates(DriverTarget target, Json) {
  // The state is read only after the check has ended. A failure the update controller records
  // appears in the reply's "failure" field, while an exception goes to the caller instead of a
  // reply.
  co_await target.controller.updates().CheckForUpdates();
  Json state = UpdateState(target.controller);
  co_return state;
}

// {}: the download and check of the offered release; the update state after it.
QCoro::Task<Json> PrepareUpdate(DriverTarget target, Json) {
  co_await target.controller.updates().PrepareUpdate();
  Json state = UpdateState(target.controller);
  co_return state;
}

// {}: the install of the prepared update as the update panel starts it; the update state and the
// controller's update message. Once the install started the program quits, often before the reply.
QCoro::Task<Json> InstallPreparedUpdate(DriverTarget target, Json) {
  co_await target.controller.InstallPreparedUpdate();
  Json state = UpdateState(target.controller);
  // Added only here, on top of the shared update state; the replies to the check and the download
  // do not have this field.
  state["updateMessage"] = target.controller.update_message()
                               ? Json(*target.controller.update_message())
                               : Json(nullptr);
  co_return state;
}

Json OptionalText(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The diagnostic page's state: {"running", "collecting", "notice", "reportBody" (the prepared
// report's bytes as sent, or null), "deliveries": [{"reportId", "statusText", "pending",
// "retryable"}], "checks": [{"id", "label", "result", "code"}], "deliveryCode",
// "oversizedNativeEvents" (the native events this process's snapshots dropped for their width)}.
Json DiagnosticsState(AppController& controller) {
  const AppDiagnostics& diagnostics = controller.app_diagnostics();
  // Made an array explicitly, so that no deliveries gives [] and not null, and a test can take the
  // length without a special case.
  Json deliveries = Json::array();
  for (const DiagnosticDeliveryView& view : diagnostics.Deliveries()) {
    // The nested braces become one JSON object, because each inner pair starts with a text;
    // nlohmann would make an array of them otherwise.
    deliveries.push_back({{"reportId", view.report_id},
                          {"statusText", view.status_text},
                          {"pending", view.pending},
                          {"retryable", view.retryable}});
  }
  Json checks = Json::array();
  for (const DiagnosticCheckView& view : diagnostics.Checks()) {
    checks.push_back({{"id", view.id},
                      {"label", view.label},
                      {"result", view.result},
                      {"code", OptionalText(view.code)}});
  }
  Json state{{"running", diagnostics.complete_diagnostic_running()},
             {"collecting", diagnostics.complete_diagnostic_collecting()},
             {"notice", OptionalText(diagnostics.notice())},
             {"deliveries", std::move(deliveries)},
             {"checks", std::move(checks)},
             {"deliveryCode", OptionalText(diagnostics.DeliveryCode())},
             {"oversizedNativeEvents", DiagnosticSupport::OversizedNativeEventsDropped()}};
  const std::optional<FrozenDiagnosticReport>& report = diagnostics.report();
  // The body is copied into a text, so the reply does not depend on the report staying in place.
  // Null means no report is prepared, which differs from an empty text.
  state["reportBody"] =
      report ? Json(std::string(report->body().begin(), report->body().end())) : Json(nullptr);
  return state;
}

// {}: the complete diagnostic as the page's "Diagnostic" button runs it, to its end; the state,
// with "durationUs" (the press to the end, the receipt included when it was delivered) and
// "longestStallUs" (the UI thread's longest time without turning its loop meanwhile).
QCoro::Task<Json> RunCompleteDiagnostic(DriverTarget target, Json) {
  // Made before the clock is read and kept in the coroutine's frame across the await, so that it
  // covers the whole run.
  StallProbe stalls;
  const std::chrono::steady_clock::time_point pressed = std::chrono::steady_clock::now();
  co_await target.controller.app_diagnostics().RunCompleteDiagnostic();
  // Taken before the state is put together, so that work is not counted in durationUs. The cast
  // cuts off fractions: 2,500,900 ns is reported as 2500.
  const std::chrono::steady_clock::duration took = std::chrono::steady_clock::now() - pressed;
  Json state = DiagnosticsState(target.controller);
  state["durationUs"] = std::chrono::duration_cast<std::chrono::microseconds>(took).count();
  state["longestStallUs"] = stalls.LongestStallUs();
  co_return state;
}

// {}: the same run started and left going, answered as soon as its checks are being collected
// (for a test to act on the native side meanwhile); {"started": bool}.
QCoro::Task<Json> StartCompleteDiagnostic(DriverTarget target, Json) {
  // A QCoro task starts at once and runs up to its first suspension before the call returns, so
  // the next line already sees whether the checks began. Awaiting the task here would hold the
  // reply back until the whole run was over.
  Detach("driver", target.controller.app_diagnostics().RunCompleteDiagnostic());
  Json started{{"started", target.controller.diagnostics().checks_running()}};
  co_return started;
}

// Awaits nothing, so it can be asked again and again while a detached run goes on, until "running"
// turns false.
QCoro::Task<Json> ReadDiagnosticsState(DriverTarget target, Json) {
  Json state = DiagnosticsState(target.controller);
  co_return state;
}

// {"channel", "method", "arguments"?}: the answer as typed JSON; a failure as the channel gave it.
QCoro::Task<Json> InvokeChannel(DriverTarget target, Json arguments) {
  std::string channel = TextArgument(arguments, "channel");
  std::string method = TextArgument(arguments, "method");
  std::optional<codec::TypedValue> call_arguments;
  // Left out and null are different: without the field the channel gets no arguments at all, while
  // an explicit null is converted and passed on as a value. The two texts read above have already
  // shown that the arguments are an object.
  if (arguments.contains("arguments")) {
    call_arguments = TypedValueFromJson(arguments.at("arguments"));
  }
  const codec::TypedValue answer = co_await target.channels.Invoke(
      std::move(channel), std::move(method), std::move(call_arguments));
  Json result = TypedValueToJson(answer);
  co_return result;
}

}  // namespace

const std::map<std::string, DriverCommand, std::less<>>& DriverCommands() {
  // Built at the first call and kept to the end of the process, so the returned reference stays
  // valid. The transparent comparison lets a name be looked up by std::string_view without making
  // a string. Names must differ, since a map keeps one entry per key and drops a repeat without a
  // word. The order written here has no effect.
  static const std::map<std::string, DriverCommand, std::less<>> kCommands = {
      {"commands", &ListCommands},
      {"controller.initialize", &Initialize},
      {"controller.state", &State},
      {"controller.retryRuntimeVerification", &RetryRuntimeVerification},
      {"controller.quickConnect", &QuickConnect},
      {"controller.retryConnection", &RetryConnection},
      {"controller.renewOpenVpnProfile", &RenewOpenVpnProfile},
      {"controller.refreshDevices", &RefreshDevices},
      {"controller.revokeCurrentDevice", &RevokeCurrentDevice},
      {"controller.prepareLocationChange", &PrepareLocationChange},
      {"controller.confirmPreparedLocationChange", &ConfirmPreparedLocationChange},
      {"controller.installPreparedUpdate", &InstallPreparedUpdate},
      {"controller.setTheme", &SetTheme},
      {"controller.setLanguage", &SetLanguage},
      {"controller.setProtocolPreference", &SetProtocolPreference},
      {"controller.setKillSwitch", &SetSwitch<&AppController::SetKillSwitch>},
      {"controller.setDnsProtection", &SetSwitch<&AppController::SetDnsProtection>},
      {"controller.setWebRtcProtection", &SetSwitch<&AppController::SetWebRtcProtection>},
      {"controller.setAutomaticReconnect", &SetSwitch<&AppController::SetAutomaticReconnect>},
      {"controller.setAutoConnectOnLaunch", &SetSwitch<&AppController::SetAutoConnectOnLaunch>},
      {"controller.setWindowsNotifications", &SetSwitch<&AppController::SetWindowsNotifications>},
      {"controller.setLaunchWithWindows", &SetSwitch<&AppController::SetLaunchWithWindows>},
      {"channel.invoke", &InvokeChannel},
      {"diagnostics.runComplete", &RunCompleteDiagnostic},
      {"diagnostics.startComplete", &StartCompleteDiagnostic},
      {"diagnostics.state", &ReadDiagnosticsState},
      {"session.signIn", &SignIn},
      {"session.signOut", &SignOut},
      {"updates.check", &CheckForUpdates},
      {"updates.prepare", &PrepareUpdate},
  };
  return kCommands;
}

}  // namespace kivovpn::app::driver
