// What the request dispatcher needs from the units around it: the caller's account, the
// maintenance flag, the native diagnostic files, the snapshot, network protection and the modules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "windows/runner/common/codec/method_call_codec.h"
#include "windows/runner/common/codec/method_reply.h"
#include "windows/runner/common/codec/typed_value.h"
#include "windows/runner/common/native_diagnostics/native_diagnostics_writer.h"

namespace kivovpn::dispatch {

// The account text of the pipe client whose token the serving thread holds.
class CallerAccountSource {
 public:
  virtual ~CallerAccountSource() = default;
  // "S-1-22-1-<uid>" or "S-1-5-18"; empty when the account cannot be read.
  virtual std::string GetCallerAccount() = 0;
};

class MaintenanceProbe {
 public:
  virtual ~MaintenanceProbe() = default;
  virtual bool IsMaintenanceInProgress() = 0;
};

// The caller's native diagnostic files.
using native_diagnostics::NativeDiagnosticsWriter;

class SnapshotService {
 public:
  virtual ~SnapshotService() = default;
  // No snapshot taken before a change of state may be served after it.
  virtual void InvalidateSnapshot() = 0;
  // The reply map of diagnostics.collectSnapshot; none (or an exception) when collecting failed.
  virtual std::optional<codec::TypedValueMap> CollectSnapshotRequest(
      std::string_view caller, bool owner_is_caller, bool owned_by_another_user) = 0;
};

// The protocol numbers network protection keeps its state under.
enum class TunnelProtocol : uint8_t { kWireGuard = 0, kOpenVpn = 1 };

class NetworkProtectionControl {
 public:
  virtual ~NetworkProtectionControl() = default;
  virtual bool IsPolicyVerified() = 0;
  // Records `owner` as the owner of the filtering policy; false when that failed.
  virtual bool BindOwner(std::string_view owner) = 0;
  virtual bool IsActive(TunnelProtocol protocol) = 0;
};

class WireGuardModule {
 public:
  virtual ~WireGuardModule() = default;
  // `call.method` is the name after "wireguard."; answers every failure through `reply`.
  virtual void HandleWireGuardRequest(const codec::MethodCall& call, codec::MethodReply& reply) = 0;
  // Run for its side effect on the connected test's stall tracking.
  virtual bool IsWireGuardConnected() = 0;
  // Whether the tunnel service is stopped; none when that cannot be told.
  virtual std::optional<bool> IsTunnelServiceStopped() = 0;
};

class OpenVpnModule {
 public:
  virtual ~OpenVpnModule() = default;
  // `call.method` is the name after "openvpn."; may throw.
  virtual void HandleOpenVpnRequest(const codec::MethodCall& call, codec::MethodReply& reply) = 0;
  virtual bool IsOpenVpnIdle() = 0;
};

// The units one serving mode wires to its dispatcher; they outlive every request.
struct DispatchEnvironment {
  CallerAccountSource& caller;
  MaintenanceProbe& maintenance;
  NativeDiagnosticsWriter& diagnostics;
  SnapshotService& snapshot;
  NetworkProtectionControl& protection;
  WireGuardModule& wireguard;
  OpenVpnModule& openvpn;
};

}  // namespace kivovpn::dispatch
