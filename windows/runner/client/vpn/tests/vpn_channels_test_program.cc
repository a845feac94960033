// The two VPN channels of the desktop client as a program of its own, installed as kivovpn_windows
// beside the real kivovpn-service in the tests: it registers both channels on a messenger, plays
// the application module on the other end, and prints one line per call:
//   <channel> <method> ok|error <code> <what came back> opens=<service pipe opens by the call>
// Calls are carried out on this thread (no broker worker), elevated starts are declined.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "windows/runner/client/broker/broker_call_queue.h"
#include "windows/runner/client/broker/broker_connection.h"
#include "windows/runner/client/broker/system_broker_environment.h"
#include "windows/runner/client/broker/testing/counting_broker_environment.h"
#include "windows/runner/client/vpn/openvpn_availability.h"
#include "windows/runner/client/vpn/openvpn_channel.h"
#include "windows/runner/client/vpn/wireguard_channel.h"
#include "windows/runner/common/dco_package/dco_package.h"
#include "windows/runner/common/native_diagnostics/native_diagnostic_files.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/engine/public/messenger_pair.h"
#include "windows/runner/engine/public/method_channel.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/win32_error.h"

namespace kivovpn::client::vpn {
namespace {

using codec::TypedValue;
using codec::TypedValueMap;
using engine::MethodResponse;

// An elevation attempt shows up as an extra line on stdout. The service test expects exactly five
// lines, so a call that tries to start something elevated fails there instead of passing
// unnoticed.
class DecliningLauncher final : public platform::ElevatedLauncher {
 public:
  std::unique_ptr<platform::ProcessRef> Launch(const std::filesystem::path& program,
                                               std::span<const std::string>, platform::WaitHandle,
                                               uint32_t& error) override {
    // Only the file name is printed, which keeps the output free of the private root folder's
    // path.
    std::printf("elevated %s declined\n", program.filename().c_str());
    // The null return and this error code together tell the caller that nothing was started.
    error = platform::kErrorCancelled;
    return nullptr;
  }
};

// Turns a reply into text that can be compared as one string. Strings are printed as they are, and
// a map prints its string keys but not their values: {active: false, phase: "inactive"} becomes
// "map active phase". The values depend on the machine's state, while the set of keys shows which
// side answered.
std::string Describe(const TypedValue& value) {
  if (const std::string* text = value.AsString()) return *text;
  if (const std::optional<bool> flag = value.AsBool()) return *flag ? "true" : "false";
  if (const TypedValueMap* map = value.AsMap()) {
    std::string keys = "map";
    for (const auto& [key, entry] : *map) {
      if (const std::string* name = key.AsString()) keys += " " + *name;
    }
    return keys;
  }
  // Numbers, lists and other kinds are not told apart; they all print as "value".
  return value.IsNull() ? "null" : "value";
}

// The reply callback writes to a local by reference, so it has to run before this function
// returns. That holds because the calls are carried out on this thread. If no reply has come by
// the time the line is printed, it reads "no answer".
void Call(engine::MethodChannel& channel, std::string_view name, std::string_view method,
          std::optional<TypedValue> arguments,
          const broker::testing::CountingEnvironment& environment) {
  // The counter runs on over the whole program, so the call's own share is the difference: 1
  // before and 3 after prints opens=2.
  const int opens = environment.service_pipe_opens;
  std::string line = "no answer";
  channel.InvokeMethod(method, std::move(arguments), [&](MethodResponse response) {
    if (response.kind == MethodResponse::Kind::kSuccess) {
      line = "ok " + Describe(response.value);
    } else if (response.kind == MethodResponse::Kind::kError) {
      line = "error " + response.error.code;
    } else {
      line = "not_implemented";
    }
  });
  // A string_view need not end in a null character, so its length is passed as the precision,
  // which printf takes as an int.
  std::printf("%.*s %.*s %s opens=%d\n", static_cast<int>(name.size()), name.data(),
              static_cast<int>(method.size()), method.data(), line.c_str(),
              environment.service_pipe_opens - opens);
}

// The order of the locals matters. Each object refers to ones declared above it, and destruction
// runs in reverse, so the channels go before the messenger, queue, probe and store they use.
int Run() {
  const platform::SystemPaths paths = platform::SystemPaths::FromEnvironment();
  DecliningLauncher launcher;
  broker::testing::CountingEnvironment environment(
      paths, platform::SystemClock(), platform::SystemSleeper(), launcher,
      [] {
        // The installation mode is fixed as installed with no error, so the routing does not
        // depend on detecting it from this copy.
        return broker::InstallationModeResult{InstallationMode::kInstalled, 0};
      },
      [] { return true; });
  broker::BrokerConnection connection(environment);
  broker::BrokerCallQueue queue(connection);
  VpnRuntimeProbe runtime(connection, SystemTunnelServiceQuery(paths, platform::SystemClock(),
                                                               platform::SystemSleeper()));
  const native_diagnostics::NativeDiagnostics files(
      paths, native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  native_diagnostics::NativeDiagnosticFiles diagnostics(files);
  const secure_store::SecureStore store(paths, platform::SystemClock(), platform::SystemSleeper());
  const VpnChannelEnvironment vpn{queue, runtime, diagnostics, store};

  engine::MessengerPair messenger;
  const auto wireguard = RegisterWireGuardChannel(messenger.host(), vpn);
  const auto openvpn = RegisterOpenVpnChannel(
      messenger.host(), vpn, [] { return IsOpenVpnAvailable(network::GetModuleDirectory()); });
  engine::MethodChannel wireguard_module(kWireGuardChannelName, messenger.app());
  engine::MethodChannel openvpn_module(kOpenVpnChannelName, messenger.app());

  // Both key calls must use the same account, because a stored key is answered for its own account
  // only.
  const TypedValue account = TypedValueMap{{"accountId", "account-1"}};
  // The broker makes the identity; the second time this client reads it from the store.
  Call(wireguard_module, "wireguard", "getOrCreatePublicKey", account, environment);
  // This has to come after the first call: it can print opens=0 only once the key is in the store.
  Call(wireguard_module, "wireguard", "getOrCreatePublicKey", account, environment);
  Call(wireguard_module, "wireguard", "networkProtectionStatus", std::nullopt, environment);
  Call(openvpn_module, "openvpn", "networkProtectionStatus", std::nullopt, environment);
  Call(openvpn_module, "openvpn", "isAvailable", std::nullopt, environment);
  // The exit code is 0 even when a call was answered with an error, so a caller has to read the
  // printed lines to learn how each call went.
  return 0;
}

}  // namespace
}  // namespace kivovpn::client::vpn

int main() {
  const int code = kivovpn::client::vpn::Run();
  // Output to a pipe is usually held in a buffer, so the lines are pushed out before the exit code
  // is returned.
  std::fflush(stdout);
  return code;
}
