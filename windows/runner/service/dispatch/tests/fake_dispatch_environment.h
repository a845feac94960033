// Fakes of the units around the dispatcher, in one object: each answer is a field a test sets,
// and each call is recorded for the test to read back.
#pragma once

#include <cerrno>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/service/dispatch/dispatch_environment.h"

namespace kivovpn::dispatch {

// How the fake modules answer.
enum class FakeHandler { kSucceeds, kFails, kThrows };

// How the snapshot collection ends.
enum class FakeSnapshot {
  kCollected,
  kNone,
  kThrowsRuntimeError,
  // std::system_error derives from std::runtime_error, so a catch clause for the base class placed
  // first would take this case as well.
  kThrowsSystemError,
  kThrowsBadAlloc
};

// A runtime state the idle probes report.
enum class FakeRuntime { kIdle, kOpenVpnWorkerActive, kProtectionActive, kTunnelUnknown };

// Both modules answer kFails with this code, so a failed OpenVPN request carries it too.
inline constexpr std::string_view kFakeHandlerErrorCode = "wireguard_connect_failed";

class FakeDispatchEnvironment final : public CallerAccountSource,
                                      public MaintenanceProbe,
                                      public NativeDiagnosticsWriter,
                                      public SnapshotService,
                                      public NetworkProtectionControl,
                                      public WireGuardModule,
                                      public OpenVpnModule {
 public:
  // Answers.
  std::string caller = "S-1-22-1-1000";
  bool maintenance = false;
  bool policy_verified = true;
  bool bind_succeeds = true;
  FakeSnapshot snapshot = FakeSnapshot::kCollected;
  // Read by IsActive, IsTunnelServiceStopped and IsOpenVpnIdle. As it holds one value, at most one
  // of those probes departs from its idle answer at a time.
  FakeRuntime runtime = FakeRuntime::kIdle;
  FakeHandler handler = FakeHandler::kSucceeds;
  // The state the runtime is left in by a handler that ran.
  FakeRuntime runtime_after_handler = FakeRuntime::kIdle;

  // Records.
  std::vector<std::string> stages;
  std::vector<std::string> last_operations;  // "method=status"
  std::vector<std::string> last_errors;      // "method=code", also empty codes
  std::vector<std::string> log_lines;        // "area event code"
  std::vector<std::string> handled;          // "wireguard:<name>" or "openvpn:<name>"
  std::optional<codec::TypedValue> handled_arguments;
  int invalidations = 0;
  int connected_probes = 0;
  std::vector<std::string> bound_owners;
  std::optional<std::string> snapshot_request;  // "caller owner_is_caller owned_by_another"

  // The same object fills all seven places, so whichever interface is called, the answers and
  // records are those of this fake. It must outlive the result.
  DispatchEnvironment Environment() {
    return {*this, *this, *this, *this, *this, *this, *this};
  }

  std::string GetCallerAccount() override { return caller; }
  bool IsMaintenanceInProgress() override { return maintenance; }

  void WriteBrokerStage(std::string_view stage) override { stages.emplace_back(stage); }
  void WriteLastOperation(std::string_view method, std::string_view status) override {
    last_operations.push_back(std::string(method) + "=" + std::string(status));
  }
  void WriteLastError(std::string_view method, std::string_view code) override {
    last_errors.push_back(std::string(method) + "=" + std::string(code));
  }
  void AppendNativeLogLine(std::string_view area, std::string_view event,
                           std::string_view code) override {
    // The separators stay when a part is empty: area "protection", event "filters_restored" and an
    // empty code give "protection filters_restored " with a trailing space, which an exact
    // comparison has to include.
    log_lines.push_back(std::string(area) + " " + std::string(event) + " " + std::string(code));
  }

  void InvalidateSnapshot() override { ++invalidations; }
  std::optional<codec::TypedValueMap> CollectSnapshotRequest(std::string_view key,
                                                             bool owner_is_caller,
                                                             bool owned_by_another) override {
    // Recorded before the answer is chosen, so the request can be read back even when the
    // collection returns nothing or throws. Key "a" with true and false gives "a 1 0"; a later
    // call replaces the record.
    snapshot_request = std::string(key) + (owner_is_caller ? " 1" : " 0") +
                       (owned_by_another ? " 1" : " 0");
    switch (snapshot) {
      // The one case that goes on to build the map below; the others leave the function from the
      // switch.
      case FakeSnapshot::kCollected:
        break;
      case FakeSnapshot::kNone:
        return std::nullopt;
      case FakeSnapshot::kThrowsRuntimeError:
        throw std::runtime_error("snapshot worker failed");
      case FakeSnapshot::kThrowsSystemError:
        throw std::system_error(EMFILE, std::generic_category(), "snapshot worker");
      case FakeSnapshot::kThrowsBadAlloc:
        // Not a std::runtime_error, so a handler for that type lets it pass.
        throw std::bad_alloc();
    }
    codec::TypedValueMap map;
    map.emplace(codec::TypedValue("snapshot"), codec::TypedValue(true));
    return map;
  }

  bool IsPolicyVerified() override { return policy_verified; }
  bool BindOwner(std::string_view owner) override {
    // Added whatever bind_succeeds says, so refused binds are on record too.
    bound_owners.emplace_back(owner);
    return bind_succeeds;
  }
  // The protocol is ignored: kProtectionActive makes each one count as active.
  bool IsActive(TunnelProtocol) override { return runtime == FakeRuntime::kProtectionActive; }

  void HandleWireGuardRequest(const codec::MethodCall& call, codec::MethodReply& reply) override {
    Handle("wireguard:", call, reply);
  }
  bool IsWireGuardConnected() override {
    // The probe is counted, but its answer stays false whatever runtime holds.
    ++connected_probes;
    return false;
  }
  std::optional<bool> IsTunnelServiceStopped() override {
    // The empty optional means the state could not be determined. The other runtime values all
    // answer true, so this fake never reports a running tunnel service.
    if (runtime == FakeRuntime::kTunnelUnknown) return std::nullopt;
    return true;
  }

  void HandleOpenVpnRequest(const codec::MethodCall& call, codec::MethodReply& reply) override {
    Handle("openvpn:", call, reply);
  }
  bool IsOpenVpnIdle() override { return runtime != FakeRuntime::kOpenVpnWorkerActive; }

 private:
  void Handle(std::string_view module, const codec::MethodCall& call, codec::MethodReply& reply) {
    // The prefix tells the modules apart in one shared list, which also keeps the order of calls
    // across both.
    handled.push_back(std::string(module) + call.method);
    handled_arguments = call.arguments;
    // Set before the answer, so a handler that fails or throws leaves this state behind as well.
    // With the default kIdle, a test that starts from kOpenVpnWorkerActive finds the probes idle
    // after one handled request unless it also sets runtime_after_handler.
    runtime = runtime_after_handler;
    switch (handler) {
      case FakeHandler::kSucceeds: {
        codec::TypedValueMap map;
        map.emplace(codec::TypedValue("active"), codec::TypedValue(false));
        reply.Success(codec::TypedValue(std::move(map)));
        return;
      }
      case FakeHandler::kFails:
        reply.Error(kFakeHandlerErrorCode, "Échec de la connexion.");
        return;
      case FakeHandler::kThrows:
        // Leaves reply untouched, so the caller gets neither a success nor an error from the
        // module.
        throw std::runtime_error("engine failed");
    }
  }
};

}  // namespace kivovpn::dispatch
