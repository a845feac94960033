#include "app/model/connection_state_machine.h"

#include <cstddef>

#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr size_t kStatusCount = kAllVpnStatuses.size();

constexpr size_t Index(VpnStatus status) { return static_cast<size_t>(status); }

// Rows are the current status, columns the requested one, both in the enum's order. Only three
// kinds of change are refused: into connecting from anything but preparing, into preparing from
// connecting or disconnecting, and into connected from preparing. The native-state recovery paths
// mark a tunnel connected without passing through connecting, hence the direct ways into it.
constexpr bool kAllowed[kStatusCount][kStatusCount] = {
    //   disc   prep   conn   cntd   dscg   blkd   err
    {false, true, false, true, true, true, true},   // disconnected
    {true, false, true, false, true, true, true},   // preparing
    {true, false, false, true, true, true, true},   // connecting
    {true, true, false, false, true, true, true},   // connected
    {true, false, false, true, false, true, true},  // disconnecting
    {true, true, false, true, true, false, true},   // blocked
    {true, true, false, true, true, true, false},   // error
};

constexpr const char* kNames[kStatusCount] = {
    "disconnected", "preparing", "connecting", "connected", "disconnecting", "blocked", "error"};

}  // namespace

std::string VpnStatusText(VpnStatus status) {
  return std::string("VpnStatus.") + kNames[Index(status)];
}

std::string_view VpnStatusName(VpnStatus status) { return kNames[Index(status)]; }

bool IsAllowedVpnTransition(VpnStatus from, VpnStatus to) {
  return kAllowed[Index(from)][Index(to)];
}

VpnOperationId VpnConnectionStateMachine::Begin(VpnStatus status) {
  if (active_operation_) throw StateError("A VPN operation is already active.");
  Apply(status);
  ++generation_;
  active_operation_ = generation_;
  return generation_;
}

bool VpnConnectionStateMachine::Transition(std::optional<VpnOperationId> operation,
                                           VpnStatus status) {
  if (!Accepts(operation)) return false;
  Apply(status);
  return true;
}

void VpnConnectionStateMachine::Finish(VpnOperationId operation) {
  if (active_operation_ == operation) active_operation_.reset();
}

void VpnConnectionStateMachine::Invalidate(VpnStatus status) {
  ++generation_;
  active_operation_.reset();
  status_ = status;
}

bool VpnConnectionStateMachine::Accepts(std::optional<VpnOperationId> operation) const {
  return operation ? active_operation_ == operation : !active_operation_;
}

void VpnConnectionStateMachine::Apply(VpnStatus status) {
  if (status == status_) return;
  if (!IsAllowedVpnTransition(status_, status)) {
    throw StateError("Invalid VPN transition: " + VpnStatusText(status_) + " -> " +
                     VpnStatusText(status) + ".");
  }
  status_ = status;
}

}  // namespace kivovpn::app
