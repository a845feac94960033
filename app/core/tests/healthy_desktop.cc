/*
 * Plays the native side of the desktop for controller tests, giving the answers of a machine where
 * everything works. The constructor scripts each channel end so that its calls reach Respond,
 * which counts them and returns either the answer of Healthy or the failure set with FailFrom.
 * Healthy keeps state between calls, so what the controller writes or starts shows in later
 * answers; TunnelAnswer does this for both VPN protocols. Late answers are computed at once and
 * wait in a queue until ReleaseHeld sends them.
 */
#include "app/core/tests/healthy_desktop.h"

#include <stdexcept>
#include <utility>

#include "app/account/browser_launcher.h"
#include "windows/runner/common/openvpn_identity/identity_key.h"

namespace kivovpn::app::testing {
namespace {

using A = ScriptedAnswer;
using codec::TypedValue;
using codec::TypedValueList;
using codec::TypedValueMap;

// The pointer leads into the arguments and is valid only as long as they are. Arguments that are
// not a map count as a missing field.
const TypedValue* Field(const TypedValue& arguments, std::string_view name) {
  const TypedValueMap* map = arguments.AsMap();
  return map == nullptr ? nullptr : codec::Find(*map, name);
}

// A missing field and one of another type both give an empty text, so a malformed call does not
// stop the test.
std::string TextField(const TypedValue& arguments, std::string_view name) {
  const TypedValue* field = Field(arguments, name);
  return field != nullptr && field->AsString() != nullptr ? *field->AsString() : std::string();
}

bool BoolField(const TypedValue& arguments, std::string_view name) {
  const TypedValue* field = Field(arguments, name);
  return field != nullptr && field->AsBool().value_or(false);
}

// One real certificate request for the whole run: making a key is slow under the sanitizers.
const std::string& CertificateRequest() {
  // Built on first use and kept. The private key lives only inside the lambda; the request alone
  // remains, and a renewal gets the same bytes as the first creation.
  static const std::string request = [] {
    platform::SecretBytes key;
    platform::SecretBytes csr;
    if (!openvpn::MakeIdentityKeyAndRequest(key, csr)) throw std::runtime_error("no CSR");
    return std::string(csr.begin(), csr.end());
  }();
  return request;
}

}  // namespace

// The scripts capture this object and the ends by reference, so it must stay in place and outlive
// every call made through them.
HealthyDesktop::HealthyDesktop(ControllerTestRig& rig, ScriptedChannelEnd& url_launcher)
    : rig_(rig), url_launcher_(url_launcher) {
  const std::vector<std::string> tunnel = {
      "prepareConnection",      "reconnect",   "disconnect",
      "suspendForMigration",    "isConnected", "isNetworkProtectionActive",
      "networkProtectionStatus"};
  std::vector<std::string> wireguard = tunnel;
  wireguard.insert(wireguard.end(), {"getOrCreatePublicKey", "prepareIdentityForAccount",
                                     "recreateIdentityForAccount", "resetIdentity", "connect",
                                     "resolveApiAddresses"});
  std::vector<std::string> openvpn = tunnel;
  openvpn.insert(openvpn.end(), {"isAvailable", "getOrCreateCsr", "renewCsr", "deleteProfile",
                                 "importAndConnect"});
  Handle(rig_.store, {"read", "write", "delete"});
  Handle(rig_.wireguard, std::move(wireguard));
  Handle(rig_.openvpn, std::move(openvpn));
  Handle(rig_.window, {"getDeviceName", "show", "quit", "setTrayAvailable", "showNotification",
                       "isLaunchAtStartupEnabled", "setLaunchAtStartup"});
  Handle(rig_.update, {"getEnvironment", "prepareUpdate", "installUpdate", "discardUpdate"});
  Handle(url_launcher_, {"launch"});
}

// Must list the same ends the constructor handles: ReleaseHeld looks each one up with at(), which
// throws for an unknown end.
std::vector<ScriptedChannelEnd*> HealthyDesktop::ends() const {
  return {&rig_.store, &rig_.wireguard, &rig_.openvpn, &rig_.window, &rig_.update, &url_launcher_};
}

void HealthyDesktop::Handle(ScriptedChannelEnd& end, std::vector<std::string> methods) {
  // Creates the end's entry, which Respond and FailFrom expect to find.
  states_[&end];
  end.ScriptEvery(A::Computed(
      [this, &end](const TypedValue& arguments) { return Respond(end, "", arguments); }));
  for (std::string& method : methods) {
    // The method name is captured by value, because the vector is gone once Handle returns.
    end.Script(method, A::Computed([this, &end, method](const TypedValue& arguments) {
                 return Respond(end, method, arguments);
               }));
  }
}

// Counts from the end's first call, not from this one. With good_answers 2, calls 1 and 2 succeed
// and call 3 fails; if five calls were already made, the very next one fails.
void HealthyDesktop::FailFrom(ScriptedChannelEnd& end, ScriptedAnswer failure,
                              size_t good_answers) {
  states_.at(&end).failing = Failing{std::move(failure), good_answers};
}

ScriptedAnswer HealthyDesktop::Respond(ScriptedChannelEnd& end, const std::string& method,
                                       const TypedValue& arguments) {
  EndState& state = states_.at(&end);
  ++state.calls;
  if (!state.failing || state.calls <= state.failing->good_answers) {
    return Healthy(end, method, arguments);
  }
  const ScriptedAnswer& failure = state.failing->failure;
  // A late answer is the healthy one, held: the call did its work, its reply comes late.
  if (failure.kind == ScriptedAnswer::Kind::kLate)
    state.held.push_back(Healthy(end, method, arguments));
  return failure;
}

void HealthyDesktop::ReleaseHeld() {
  for (ScriptedChannelEnd* end : ends()) {
    EndState& state = states_.at(end);
    // Pairs the oldest held call with the oldest stored answer, so replies keep the order of the
    // calls.
    while (std::optional<ScriptedChannelEnd::HeldCall> held = end->TakeOldestHeld()) {
      // Used when a held call has no stored answer, so that it still gets a reply.
      ScriptedAnswer answer = A::NotImplemented();
      if (!state.held.empty()) {
        answer = std::move(state.held.front());
        state.held.pop_front();
      }
      switch (answer.kind) {
        case ScriptedAnswer::Kind::kValue:
          held->result->Success(answer.value);
          break;
        case ScriptedAnswer::Kind::kError:
          held->result->Error(answer.error.code, answer.error.message, answer.error.details);
          break;
        default:
          held->result->NotImplemented();
          break;
      }
    }
  }
}

// Chooses by the end's address first, because the two tunnel ends share method names.
ScriptedAnswer HealthyDesktop::Healthy(ScriptedChannelEnd& end, const std::string& method,
                                       const TypedValue& arguments) {
  if (&end == &rig_.store) {
    const std::string key = TextField(arguments, "key");
    if (method == "write") {
      stored_[key] = TextField(arguments, "value");
    } else if (method == "delete") {
      stored_.erase(key);
    } else if (method == "read") {
      const auto found = stored_.find(key);
      if (found != stored_.end()) return A::Value(found->second);
    }
    return A::Value(nullptr);
  }
  if (&end == &rig_.wireguard) {
    // 44 characters, the Base64 length of a 32-byte WireGuard public key.
    if (method == "getOrCreatePublicKey") return A::Value(std::string(43, 'K') + "=");
    if (method == "resolveApiAddresses") return A::Value(TypedValueList{});
    if (method == "prepareIdentityForAccount" || method == "recreateIdentityForAccount" ||
        method == "resetIdentity") {
      return A::Value(nullptr);
    }
    // Each protocol has its own name for starting; both become "start" so that one branch serves
    // them, each with its own state.
    return TunnelAnswer(wireguard_, method == "connect" ? "start" : method, arguments);
  }
  if (&end == &rig_.openvpn) {
    if (method == "isAvailable") return A::Value(true);
    if (method == "getOrCreateCsr" || method == "renewCsr") return A::Value(CertificateRequest());
    if (method == "deleteProfile") return A::Value(nullptr);
    return TunnelAnswer(openvpn_, method == "importAndConnect" ? "start" : method, arguments);
  }
  if (&end == &rig_.window) {
    if (method == "getDeviceName") return A::Value("Ada’s PC");
    if (method == "isLaunchAtStartupEnabled") return A::Value(launch_at_startup_);
    // Remembered, so a later isLaunchAtStartupEnabled reports the new setting.
    if (method == "setLaunchAtStartup") launch_at_startup_ = BoolField(arguments, "enabled");
    if (method.empty()) return A::NotImplemented();
    return A::Value(nullptr);
  }
  if (&end == &rig_.update) {
    if (method == "getEnvironment") {
      return A::Value(TypedValueMap{{"version", "1.0.17"},
                                    {"windows_build", int32_t{22631}},
                                    {"arch", "x64"},
                                    {"installation_mode", "installed"}});
    }
    if (method == "prepareUpdate") return A::Value("update-token-1");
    if (method.empty()) return A::NotImplemented();
    return A::Value(nullptr);
  }
  if (method == "launch") return A::Value(true);
  return A::NotImplemented();
}

ScriptedAnswer HealthyDesktop::TunnelAnswer(Tunnel& tunnel, const std::string& method,
                                            const TypedValue& arguments) {
  // Any one of the three switches turns protection on: with dnsProtection alone, protection is
  // true and kill_switch stays false.
  const auto take_switches = [&] {
    tunnel.kill_switch = BoolField(arguments, "killSwitch");
    tunnel.protection = tunnel.kill_switch || BoolField(arguments, "dnsProtection") ||
                        BoolField(arguments, "webRtcProtection");
  };
  if (method == "prepareConnection") {
    take_switches();
    return A::Value(nullptr);
  }
  if (method == "start") {
    take_switches();
    tunnel.connected = true;
    // Lets a later reconnect succeed. It survives suspendForMigration but not disconnect, which
    // resets the whole tunnel.
    tunnel.configured = true;
    return A::Value(nullptr);
  }
  if (method == "reconnect") {
    if (!tunnel.configured) return A::Value(false);
    tunnel.connected = true;
    return A::Value(true);
  }
  if (method == "disconnect") {
    tunnel = Tunnel{};
    return A::Value(nullptr);
  }
  if (method == "suspendForMigration") {
    // The protections stay while the location changes.
    tunnel.connected = false;
    return A::Value(nullptr);
  }
  if (method == "isConnected") {
    // Counts the question only while the controller's health probe runs.
    if (rig_.controller && rig_.controller->health_probe_running()) ++health_questions_;
    // The order of the conditions matters: only questions to a connected tunnel are counted, and
    // none after the loss. The first kUpAnswersBeforeLoss answers are true and the next one is
    // false. The count is shared by both protocols.
    if (tunnel.connected && !dropped_ && ++up_answers_ > kUpAnswersBeforeLoss) {
      // The tunnel dies under the client; the kill switch keeps blocking.
      dropped_ = true;
      // Only the connection ends; configured and the protections stay, so the status becomes
      // "prepared" and a reconnect can succeed.
      tunnel.connected = false;
    }
    return A::Value(tunnel.connected);
  }
  if (method == "isNetworkProtectionActive") return A::Value(tunnel.protection);
  if (method == "networkProtectionStatus") {
    // Protection is asked first: a connected tunnel without any protection is "inactive", a
    // protected one is "tunnel" while connected and "prepared" otherwise.
    const char* phase = !tunnel.protection ? "inactive" : tunnel.connected ? "tunnel" : "prepared";
    return A::Value(TypedValueMap{{"active", tunnel.protection},
                                  {"killSwitch", tunnel.protection && tunnel.kill_switch},
                                  {"ownedByAnotherUser", false},
                                  {"phase", phase}});
  }
  return A::NotImplemented();
}

}  // namespace kivovpn::app::testing
