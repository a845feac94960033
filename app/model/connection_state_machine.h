// The one VPN status every screen, the tray and the notifications show, and the token of the single
// connection operation that may still change it: a continuation that resumes after a wait asks the
// machine whether its operation is still the current one before it changes anything.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kivovpn::app {

// The order is the value's index; the transition table is indexed by it.
enum class VpnStatus {
  kDisconnected,
  kPreparing,
  kConnecting,
  kConnected,
  kDisconnecting,
  kBlocked,
  kError
};

inline constexpr std::array<VpnStatus, 7> kAllVpnStatuses = {
    VpnStatus::kDisconnected,  VpnStatus::kPreparing, VpnStatus::kConnecting, VpnStatus::kConnected,
    VpnStatus::kDisconnecting, VpnStatus::kBlocked,   VpnStatus::kError};

// "VpnStatus.connected" and so on.
std::string VpnStatusText(VpnStatus status);
// "connected" and so on: the status as a trace code.
std::string_view VpnStatusName(VpnStatus status);

// Whether the table lets `from` change to `to` (a change to the same status is not in the table;
// the machine treats it as a silent no-op).
bool IsAllowedVpnTransition(VpnStatus from, VpnStatus to);

using VpnOperationId = int64_t;

// Single-threaded: it guards against interleaved continuations, not threads, and never waits.
// Refusals are programming errors and throw StateError.
class VpnConnectionStateMachine {
 public:
  VpnStatus status() const { return status_; }
  int64_t generation() const { return generation_; }
  std::optional<VpnOperationId> active_operation() const { return active_operation_; }

  // Applies `status` by the transition rule, then starts an operation and returns its id (the new
  // generation). Throws when an operation is already active or the transition is refused; either
  // way nothing changes.
  VpnOperationId Begin(VpnStatus status);

  // False (and nothing changes) unless `operation` is the active one, or it is absent and none is
  // active; otherwise applies `status` by the transition rule and returns true.
  bool Transition(std::optional<VpnOperationId> operation, VpnStatus status);

  // Ends the active operation when `operation` is it; the status stays.
  void Finish(VpnOperationId operation);

  // Makes every id handed out so far stale and forces `status`, without the transition rule.
  void Invalidate(VpnStatus status);

  // Sets `status` without the transition rule, leaving the generation and the active operation as
  // they are: the reconciliation of what the desktop client reports tells the truth whatever the
  // status was, but must not make a running command stale.
  void Force(VpnStatus status) { status_ = status; }

  // True when `operation` may still act: it is the active one, or it is absent and none is active.
  bool Accepts(std::optional<VpnOperationId> operation) const;

 private:
  void Apply(VpnStatus status);

  VpnStatus status_ = VpnStatus::kDisconnected;
  int64_t generation_ = 0;
  std::optional<VpnOperationId> active_operation_;
};

}  // namespace kivovpn::app
