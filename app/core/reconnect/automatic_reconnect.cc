// The automatic reconnect: a one-shot timer with growing delays (3, 6, 12, 24, 48 s, then
// nothing), each attempt a connection command that asks the native side to bring the same protocol
// back from its cached configuration, falling back to the full connection road only when no
// network protection may be in force. Every way out ends in a defined status with a message and
// arms the next attempt.
#include <array>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/when_all.h"

namespace kivovpn::app {
namespace {

// Brings a lost tunnel back by a chain of timed attempts. ScheduleAutomaticReconnect arms the
// timer, ReconnectAfterWindowsEvent checks again when it fires and starts a command, and
// PerformAutomaticReconnect runs the attempt, settles a failure and arms the next one. The members
// share reconnect_protocol_ (what to rebuild, cleared on success), reconnect_attempts_ (which
// delay comes next) and reconnect_timer_. An attempt suspends often, so it asks
// machine_.Accepts(operation) after its waits and leaves the state alone once another operation
// has taken over.
constexpr char kArea[] = "reconnect";
constexpr char kReconnectStage[] = "automatic_reconnect";
constexpr std::array<std::chrono::milliseconds, 5> kReconnectDelays = {
    std::chrono::milliseconds(3000), std::chrono::milliseconds(6000),
    std::chrono::milliseconds(12000), std::chrono::milliseconds(24000),
    std::chrono::milliseconds(48000)};
// Taken from the table's size, so the limit check also keeps reconnect_attempts_ a valid index
// into it.
constexpr int kMaxReconnectAttempts = static_cast<int>(kReconnectDelays.size());
// While another VPN operation runs the attempt waits this long, without counting.
constexpr std::chrono::milliseconds kBusyPostponement{1000};
// The tunnel the attempt brings up reports itself as a network change.
constexpr std::chrono::milliseconds kIgnoreConnectivityDuringReconnect{12000};

// A trace code is an identifier: the status's name without its type's ("VpnStatus."), which the
// trace would redact.
std::string StatusTraceCode(VpnStatus status) {
  const std::string text = VpnStatusText(status);
  // Without a dot, find gives npos, and npos + 1 wraps to 0, so the whole text is kept.
  return text.substr(text.find('.') + 1);
}

}  // namespace

// Withdraws the timer and forgets the protocol. An attempt already running is not stopped, but it
// cannot arm another, since scheduling refuses without a protocol.
void AppController::CancelAutomaticReconnect() {
  if (reconnect_timer_) timers_.Cancel(*std::exchange(reconnect_timer_, std::nullopt));
  reconnect_protocol_.reset();
  reconnect_attempts_ = 0;
}

// Arms at most one timer; one already pending keeps its time, so a caller wanting a new delay must
// cancel it first. A given delay replaces the table's without touching the count.
void AppController::ScheduleAutomaticReconnect(std::optional<std::chrono::milliseconds> delay) {
  if (update_installing_ || signing_out_ || RuntimeOwnedByAnotherUser() ||
      !security_.automatic_reconnect || !reconnect_protocol_ ||
      reconnect_attempts_ >= kMaxReconnectAttempts || reconnect_timer_) {
    return;
  }
  // The table is read even when a delay was given, because value_or evaluates its argument first.
  // The limit check above is therefore needed on both paths.
  const std::chrono::milliseconds due = delay.value_or(kReconnectDelays[reconnect_attempts_]);
  reconnect_timer_ = timers_.SingleShot(due, [this] {
    // Cleared before the attempt starts: a busy controller schedules again from there, and a
    // leftover id would make that call return at once.
    reconnect_timer_.reset();
    Detach(kArea, ReconnectAfterWindowsEvent());
  });
  // The count logged here is of attempts already started: the first scheduling records 0, and the
  // attempt it leads to records 1.
  DiagnosticLog::Record(kArea, "scheduled",
                        {.code = std::string(ProtocolTraceArea(*reconnect_protocol_)),
                         .stage = std::string(kReconnectStage),
                         .duration_ms = due.count(),
                         .attempt = reconnect_attempts_});
  Notify();
}

// Repeats the checks at firing time, since the setting, the account or the location may have
// changed during the delay. Of the early exits only the busy one arms a new timer; the others end
// the chain until something schedules again.
QCoro::Task<> AppController::ReconnectAfterWindowsEvent() {
  const std::optional<VpnProtocol> protocol = reconnect_protocol_;
  if (!security_.automatic_reconnect || !protocol || (!ProfileLoaded() && !retained_protocol_)) {
    Notify();
    co_return;
  }
  // An attempt needs a target: a chosen location, the last one connected with this protocol, or a
  // protection still held.
  if (!selected_location_ && !last_connected_location_.contains(*protocol) && !retained_protocol_) {
    Notify();
    co_return;
  }
  // No new timer is needed here: the running attempt arms the next one itself when it ends
  // unconnected.
  if (automatic_reconnect_running_) co_return;
  if (IsBusy()) {
    ScheduleAutomaticReconnect(kBusyPostponement);
    co_return;
  }
  // Counted before the run, so the scheduling at its end picks the following delay: after the
  // first failure the count is 1 and the wait 6 s; after the fifth it is 5 and nothing is armed.
  ++reconnect_attempts_;
  const VpnProtocol reconnected = *protocol;
  const Completion command = RunConnectionCommand(
      [this, reconnected](VpnOperationId operation) {
        return PerformAutomaticReconnect(operation, reconnected);
      },
      VpnStatus::kPreparing);
  co_await command.Wait();
}

// Runs an attempt at once, without the timer, its checks or its count. It does not set
// reconnect_protocol_, so a failure is retried only if the caller left one there.
QCoro::Task<> AppController::RunStartupReconnectCommand(VpnProtocol protocol) {
  const Completion command = RunConnectionCommand(
      [this, protocol](VpnOperationId operation) {
        return PerformAutomaticReconnect(operation, protocol);
      },
      VpnStatus::kPreparing);
  co_await command.Wait();
}

// Frames one attempt: AttemptAutomaticReconnect throws on failure, SettleFailedAutomaticReconnect
// turns that into a status and message, and the last step reads the resulting status to decide on
// a retry.
QCoro::Task<> AppController::PerformAutomaticReconnect(VpnOperationId operation,
                                                       VpnProtocol protocol) {
  automatic_reconnect_running_ = true;
  IgnoreConnectivityEvents(kIgnoreConnectivityDuringReconnect);
  connection_protocol_ = protocol;
  message_.reset();
  DiagnosticLog::Record(kArea, "attempt_started",
                        {.code = std::string(ProtocolTraceArea(protocol)),
                         .stage = std::string(kReconnectStage),
                         .attempt = reconnect_attempts_});
  Notify();

  // The exception is carried out of the handler because C++ forbids co_await inside a catch block,
  // and the settling has to wait.
  std::exception_ptr failure;
  try {
    co_await AttemptAutomaticReconnect(operation, protocol);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    FailureTrace(kArea, kReconnectStage, failure, std::nullopt, "attempt_failed");
    try {
      co_await SettleFailedAutomaticReconnect(operation, protocol);
    } catch (...) {
      // The final step below still runs; what the settling could not show stays as it was.
      FailureTrace(kArea, kReconnectStage, std::current_exception(), std::nullopt, "settle_failed");
    }
  }

  // Reached after a failed attempt and a failed settling too, as both are caught; a flag left set
  // would block later attempts.
  automatic_reconnect_running_ = false;
  const VpnStatus status = machine_.status();
  if (status == VpnStatus::kConnected) {
    reconnect_attempts_ = 0;
  } else {
    // Closes the window opened at the start, so a real network change during the wait is heeded.
    // After a success it stays open, because the new tunnel may still announce itself.
    ignore_connectivity_until_us_ = clock_.UtcMicroseconds();
    ScheduleAutomaticReconnect();
  }
  PhaseTrace(kArea, kReconnectStage, "attempt_finished", StatusTraceCode(status));
  Notify();
}

// Tries the cached configuration first. The result is left in the machine's status and message_,
// not returned.
QCoro::Task<> AppController::AttemptAutomaticReconnect(VpnOperationId operation,
                                                       VpnProtocol protocol) {
  const std::optional<VpnProtocol> owner = co_await NetworkProtectionOwner();
  if (!machine_.Accepts(operation)) co_return;
  // An empty answer does not clear a protocol retained earlier.
  if (owner) retained_protocol_ = owner;

  if (!co_await PrepareConnectionNetworkProtection(protocol, operation)) co_return;
  if (!machine_.Transition(operation, VpnStatus::kConnecting)) co_return;
  Notify();

  const bool reconnected = protocol == VpnProtocol::kOpenVpn ? co_await openvpn_.Reconnect()
                                                             : co_await wireguard_.Reconnect();
  if (!machine_.Accepts(operation)) co_return;
  if (reconnected) {
    if (!MarkNativeConnected(protocol, operation, ConnectedMark::kCached)) co_return;
  } else {
    const bool full_road_ran =
        co_await ReconnectWithoutCachedConfiguration(operation, protocol, owner);
    // False means the status and message are already settled, or another operation took over;
    // going on would overwrite them.
    if (!full_road_ran || !machine_.Accepts(operation)) co_return;
  }

  if (machine_.status() == VpnStatus::kConnected && active_protocol_ == protocol) {
    reconnect_protocol_.reset();
    message_.reset();
    Notify();
    if (!ProfileLoaded() && initialized_) co_await LoadAccountAfterReconnect();
    co_return;
  }

  // The full road ran but did not end connected on this protocol, so the native side is asked
  // directly. No answer counts as not connected.
  const std::optional<bool> still_connected = co_await ReadNativeConnected(protocol);
  if (!machine_.Accepts(operation)) co_return;
  if (still_connected == true && MarkNativeConnected(protocol, operation, ConnectedMark::kCached)) {
    reconnect_protocol_.reset();
    co_return;
  }
  RetainedProtectionScope scope;
  scope.operation_id = operation;
  scope.message = kAutomaticReconnectFailedKillSwitchText;
  const bool kept = co_await RestoreRetainedNetworkProtection(std::move(scope));
  if (!machine_.Accepts(operation)) co_return;
  // A message the full road left, such as the request to sign in, says more than the general one
  // and is kept.
  if (!kept && !message_) message_ = kAutomaticReconnectIncompleteText;
}

// Returns true only if the full road was run, whatever came of it; the caller reads the outcome
// from the status.
QCoro::Task<bool> AppController::ReconnectWithoutCachedConfiguration(
    VpnOperationId operation, VpnProtocol protocol, std::optional<VpnProtocol> owner) {
  const std::optional<VpnProtocol> current_owner = co_await NetworkProtectionOwner();
  if (!machine_.Accepts(operation)) co_return false;
  // The owner read before the attempt and the one read now both count: either is enough to rule
  // out the full road, and the newer one is preferred.
  if (owner || current_owner) {
    retained_protocol_ = current_owner ? current_owner : owner;
    const bool blocks = RetainedProtectionBlocksTraffic();
    if (!machine_.Transition(operation, blocks ? VpnStatus::kBlocked : VpnStatus::kError)) {
      co_return false;
    }
    active_protocol_.reset();
    connected_location_id_.reset();
    SetConnectedAt(std::nullopt);
    message_ =
        blocks ? std::string(kResumeConfigurationUnavailableText) : PartialProtectionMessage();
    co_return false;
  }

  // Only with no protection of either protocol possibly in force may the full road start over.
  std::vector<QCoro::Task<std::optional<bool>>> reads;
  reads.push_back(ReadNativeState<bool>([this] { return wireguard_.IsNetworkProtectionActive(); },
                                        "reconnect_wireguard_protection_active"));
  reads.push_back(ReadNativeState<bool>([this] { return openvpn_.IsNetworkProtectionActive(); },
                                        "reconnect_openvpn_protection_active"));
  const std::vector<std::optional<bool>> active = co_await WhenAll(std::move(reads));
  if (!machine_.Accepts(operation)) co_return false;
  // An unreadable state is an empty optional, which also differs from false. With WireGuard false
  // and OpenVPN unreadable, the attempt stops here in error.
  if (active[0] != false || active[1] != false) {
    tunnel_state_unconfirmed_ = true;
    if (!machine_.Transition(operation, VpnStatus::kError)) co_return false;
    message_ = kProtectionStateUnconfirmedText;
    co_return false;
  }
  machine_.Transition(operation, VpnStatus::kDisconnected);
  machine_.Transition(operation, VpnStatus::kPreparing);
  Notify();
  co_await StartDeviceConnection(operation, protocol);
  co_return true;
}

// The epoch taken at the start is compared after the waits, so data read for one session is not
// carried on into another. Devices come last because they need the loaded profile.
QCoro::Task<> AppController::LoadAccountAfterReconnect() {
  const int64_t epoch = session_epoch_;
  std::optional<platform::SecretBytes> token = co_await ReadTokenOrNone();
  if (!IsCurrentSession(epoch)) co_return;
  std::optional<std::string> selected;
  if (token) {
    selected = co_await ReadSelectedLocationOrNone();
    if (!IsCurrentSession(epoch)) co_return;
  }
  std::vector<QCoro::Task<>> remote;
  remote.push_back(RefreshLocations(std::move(selected)));
  remote.push_back(LoadProfile(std::move(token), epoch));
  co_await WhenAll(std::move(remote));
  if (IsCurrentSession(epoch) && ProfileLoaded()) co_await RefreshDevices();
}

QCoro::Task<> AppController::SettleFailedAutomaticReconnect(VpnOperationId operation,
                                                            VpnProtocol protocol) {
  if (machine_.Accepts(operation)) {
    const ReconciliationScope scope{.expected_session_epoch = std::nullopt,
                                    .operation_id = operation};
    co_await RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
  }
  if (!machine_.Accepts(operation)) co_return;
  // Tested before the status, since another user's protection can also leave it blocked.
  // Cancelling clears the protocol, which stops the caller from arming a retry.
  if (RuntimeOwnedByAnotherUser()) {
    CancelAutomaticReconnect();
    message_ = kRuntimeOwnedByAnotherUserText;
  } else if (machine_.status() == VpnStatus::kConnected) {
    reconnect_protocol_.reset();
    message_.reset();
  } else if (machine_.status() == VpnStatus::kBlocked) {
    message_ = kAutomaticReconnectFailedKillSwitchText;
  } else {
    machine_.Transition(operation, VpnStatus::kError);
    message_ = kAutomaticReconnectIncompleteText;
  }
}

}  // namespace kivovpn::app
