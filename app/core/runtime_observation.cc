// What the controller learns from the desktop client about the VPN runtime: the native reads and
// their traces, the tunnel-state load that turns them into the controller's status, the OpenVPN
// availability, and the runtime verification with its automatic retries.
#include <array>
#include <limits>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"
#include "app/runtime/detach.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

// Turns what the two tunnel bridges report into the controller's status, and repeats the reading
// on a timer while the runtime is unverified. LoadTunnelState asks for both connections, then for
// the protection's owner, and commits protocol, status and message without suspending in between;
// a failed read goes to reconciliation instead. After their awaits the steps compare the session
// epoch or the machine's generation with the value taken before, and drop what was overtaken.
// RetryRuntimeVerification wraps that load, arms the next try, and once verified goes on to
// OpenVPN, the session or locations, and the deferred auto-connect. The failure code noted during
// a load picks the retry delays.
constexpr char kArea[] = "runtime_state";

// A broker that is not up yet is waited for much longer than a runtime that answered wrongly.
constexpr std::array<std::chrono::milliseconds, 15> kBrokerUnavailableRetryDelays = {
    std::chrono::milliseconds(250),   std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000),  std::chrono::milliseconds(5000),
    std::chrono::milliseconds(10000), std::chrono::milliseconds(15000),
    std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
    std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
    std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
    std::chrono::milliseconds(30000), std::chrono::milliseconds(30000),
    std::chrono::milliseconds(30000)};
// Three tries with 3.25 s of waiting in total; the fifteen delays above add up to 303.25 s, a
// little over five minutes.
constexpr std::array<std::chrono::milliseconds, 3> kOtherFailureRetryDelays = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2000)};

constexpr std::chrono::milliseconds kIgnoreConnectivityAfterConnectedLoad{10000};

void NativeStateTrace(const std::string& stage, std::optional<bool> value,
                      std::optional<int64_t> duration_ms) {
  // A failed read has no value and is traced as "unknown", which keeps it apart from a runtime
  // that answered false.
  const char* code = !value ? "unknown" : *value ? "true" : "false";
  DiagnosticLog::Record(kArea, stage,
                        {.code = std::string(code), .stage = stage, .duration_ms = duration_ms});
}

// These overloads let ReadNativeState trace either result type with one call: a bool stands for
// itself, a protection status for its active field.
std::optional<bool> TriState(bool value) { return value; }
std::optional<bool> TriState(const NetworkProtectionStatus& status) { return status.active; }

// The code the verification's text is chosen by.
std::string RuntimeFailureCodeOf(std::exception_ptr error) {
  try {
    // Rethrowing gives the stored exception its type back for the handlers below. The pointer must
    // not be null, since rethrowing a null one is undefined; the last handler takes whatever the
    // others do not.
    std::rethrow_exception(error);
  } catch (const ChannelError& channel_error) {
    return channel_error.code();
  } catch (const MissingChannelHandler&) {
    return "missing_plugin";
  } catch (const FormatError&) {
    return "invalid_response";
  } catch (const TypeError&) {
    return "invalid_response";
  } catch (...) {
    return "unknown_error";
  }
}

// The "win32_error" of a channel error's details when it is an unsigned 32-bit number.
std::optional<uint32_t> WindowsErrorOf(const std::exception_ptr& error) {
  const std::optional<ChannelError> channel_error = FailureAs<ChannelError>(error);
  if (!channel_error) return std::nullopt;
  return ChannelWindowsError(*channel_error);
}

// An absent prefix stays absent, so a caller that wants no traces gets none from the nested reads
// either. With "startup" the suffixes add up to stages such as
// "startup_wireguard_protection_snapshot".
std::optional<std::string> Prefixed(const std::optional<std::string>& prefix,
                                    std::string_view suffix) {
  if (!prefix) return std::nullopt;
  return *prefix + std::string(suffix);
}

// Clears the load's running flag however the load ends.
class LoadRunningScope {
 public:
  // The flag is held by reference and must outlive the scope. As a local of a coroutine the scope
  // lives in its frame, so the flag stays set across suspensions until the coroutine ends.
  explicit LoadRunningScope(bool& running) : running_(running) { running_ = true; }
  ~LoadRunningScope() { running_ = false; }
  LoadRunningScope(const LoadRunningScope&) = delete;
  LoadRunningScope& operator=(const LoadRunningScope&) = delete;

 private:
  bool& running_;
};

}  // namespace

void AppController::RecordNativeStateFailure(const std::string& stage, std::exception_ptr error,
                                             int64_t duration_ms) {
  // Failures count towards the verification only while a load runs, and the first one wins, so a
  // later failure does not replace the code the retry delays are chosen by.
  // ClearRuntimeVerification empties both values.
  if (tunnel_state_load_running_) {
    if (!runtime_failure_code_) runtime_failure_code_ = RuntimeFailureCodeOf(error);
    if (!runtime_windows_error_) runtime_windows_error_ = WindowsErrorOf(error);
  }
  DiagnosticLog::RecordFailure(kArea, error, stage + "_failed",
                               {.stage = stage, .duration_ms = duration_ms});
}

// Turns a native read that may throw into an optional: an empty result means the read failed, not
// that the answer was false. Without a stage the failure is neither traced nor recorded.
template <typename T>
QCoro::Task<std::optional<T>> AppController::ReadNativeState(std::function<QCoro::Task<T>()> read,
                                                             std::optional<std::string> stage) {
  if (stage) PhaseTrace(kArea, *stage, "begin");
  const Stopwatch stopwatch(clock_);
  std::exception_ptr failure;
  try {
    T value = co_await read();
    if (stage) NativeStateTrace(*stage, TriState(value), stopwatch.ElapsedMs());
    std::optional<T> result(std::move(value));
    co_return result;
  } catch (...) {
    failure = std::current_exception();
  }
  if (stage) {
    const int64_t duration_ms = stopwatch.ElapsedMs();
    RecordNativeStateFailure(*stage, failure, duration_ms);
    NativeStateTrace(*stage, std::nullopt, duration_ms);
  }
  co_return std::nullopt;
}

// The template's body is in this source file, so the result types in use are instantiated here. A
// further type needs its own line, or callers in other source files will not link.
template QCoro::Task<std::optional<bool>> AppController::ReadNativeState<bool>(
    std::function<QCoro::Task<bool>()> read, std::optional<std::string> stage);
template QCoro::Task<std::optional<NetworkProtectionStatus>>
AppController::ReadNativeState<NetworkProtectionStatus>(
    std::function<QCoro::Task<NetworkProtectionStatus>()> read, std::optional<std::string> stage);

QCoro::Task<std::optional<bool>> AppController::ReadNativeConnected(
    VpnProtocol protocol, std::optional<std::string> stage) {
  co_return co_await ReadNativeState<bool>(
      [this, protocol] { return IsTunnelStillConnected(protocol); }, std::move(stage));
}

QCoro::Task<bool> AppController::IsTunnelStillConnected(VpnProtocol protocol) {
  if (protocol == VpnProtocol::kOpenVpn) co_return co_await openvpn_.IsConnected();
  co_return co_await wireguard_.IsConnected();
}

// Asks for the full status first and for the plain yes or no only when that fails. Empty means
// that neither could be read or that the machine's generation changed meanwhile; callers must not
// take it for false.
QCoro::Task<std::optional<bool>> AppController::NativeProtectionActive(
    VpnProtocol protocol, std::optional<std::string> trace_prefix) {
  TunnelBridge& bridge = protocol == VpnProtocol::kOpenVpn ? static_cast<TunnelBridge&>(openvpn_)
                                                           : static_cast<TunnelBridge&>(wireguard_);
  const int64_t generation = machine_.generation();
  const std::optional<NetworkProtectionStatus> status =
      co_await ReadNativeState<NetworkProtectionStatus>(
          [&bridge] { return bridge.NetworkProtectionStatus(); },
          Prefixed(trace_prefix, "_snapshot"));
  // The answer belongs to a generation that has passed: leave before the fallback and before the
  // stored values are touched.
  if (machine_.generation() != generation) co_return std::nullopt;
  std::optional<bool> active;
  if (status) {
    active = status->active;
  } else {
    active =
        co_await ReadNativeState<bool>([&bridge] { return bridge.IsNetworkProtectionActive(); },
                                       Prefixed(trace_prefix, "_fallback"));
  }
  if (machine_.generation() != generation) co_return std::nullopt;
  // Both values are replaced together. When only the fallback answered, the status is stored as
  // empty while the activity is known, and RestoreRetainedNetworkProtection picks its
  // "unconfirmed" text by that.
  last_protection_status_[protocol] = status;
  last_protection_activity_[protocol] = active;
  if (active == true) native_protection_seen_active_ = true;
  co_return active;
}

QCoro::Task<std::optional<VpnProtocol>> AppController::NetworkProtectionOwner(
    std::optional<std::string> trace_prefix) {
  const std::optional<bool> wireguard = co_await NativeProtectionActive(
      VpnProtocol::kWireGuard, Prefixed(trace_prefix, "_wireguard_protection"));
  const std::optional<bool> openvpn = co_await NativeProtectionActive(
      VpnProtocol::kOpenVpn, Prefixed(trace_prefix, "_openvpn_protection"));
  std::optional<VpnProtocol> owner;
  // WireGuard wins when both report protection. Otherwise, with OpenVPN retained and WireGuard
  // false, an unreadable OpenVPN answer keeps OpenVPN as owner, while a plain false leaves no
  // owner.
  if (wireguard == true) {
    owner = VpnProtocol::kWireGuard;
  } else if (openvpn == true) {
    owner = VpnProtocol::kOpenVpn;
  } else if ((retained_protocol_ == VpnProtocol::kWireGuard && !wireguard) ||
             (retained_protocol_ == VpnProtocol::kOpenVpn && !openvpn)) {
    // An unreadable protection may still be the one kept before: never assume it was released.
    owner = retained_protocol_;
  }
  co_return owner;
}

// With kObservationOnly both tunnels are left as they are, even when both are up; the verification
// retries use it. The other mode may disconnect OpenVPN.
QCoro::Task<> AppController::LoadTunnelState(TunnelStateLoad mode) {
  const bool observation_only = mode == TunnelStateLoad::kObservationOnly;
  const int64_t epoch = session_epoch_;
  const LoadRunningScope running(tunnel_state_load_running_);
  Stopwatch stopwatch(clock_);
  // Names the step in progress, so that the code after the try can tell which one threw.
  std::string stage = "startup_wireguard_connected";
  bool duplicate_disconnect_started = false;
  std::exception_ptr failure;
  try {
    PhaseTrace(kArea, stage, "begin");
    const bool wireguard = co_await wireguard_.IsConnected();
    NativeStateTrace(stage, wireguard, stopwatch.ElapsedMs());
    if (session_epoch_ != epoch) co_return;
    if (wireguard) {
      native_protection_seen_active_ = true;
      // Set before OpenVPN is asked: if that read throws, the reconciliation at the end is still
      // given the tunnel known to be up.
      active_protocol_ = VpnProtocol::kWireGuard;
    }

    stopwatch.Restart();
    stage = "startup_openvpn_connected";
    PhaseTrace(kArea, stage, "begin");
    const bool openvpn = co_await openvpn_.IsConnected();
    NativeStateTrace(stage, openvpn, stopwatch.ElapsedMs());
    if (session_epoch_ != epoch) co_return;
    if (openvpn) {
      native_protection_seen_active_ = true;
      if (!active_protocol_) active_protocol_ = VpnProtocol::kOpenVpn;
    }

    if (wireguard && openvpn && !observation_only) {
      // Two tunnels never stay up together: WireGuard wins.
      stage = "startup_duplicate_openvpn_disconnect";
      duplicate_disconnect_started = true;
      co_await openvpn_.Disconnect();
      if (session_epoch_ != epoch) co_return;
    }

    // Decided anew from both answers. The assignments above only fill the protocol in; this one
    // also clears a protocol left from before when neither tunnel is connected.
    active_protocol_ = wireguard ? std::optional(VpnProtocol::kWireGuard)
                       : openvpn ? std::optional(VpnProtocol::kOpenVpn)
                                 : std::nullopt;

    stage = "startup_protection_owner";
    const std::optional<VpnProtocol> owner = co_await NetworkProtectionOwner("startup");
    if (session_epoch_ != epoch) co_return;

    // No tunnel and no owner, but at least one protection without a known answer: too little to
    // report a disconnected state, so reconciliation settles it. If both had answered false, the
    // load would go on and commit kDisconnected.
    if (!active_protocol_ && !owner &&
        (!last_protection_activity_[VpnProtocol::kWireGuard] ||
         !last_protection_activity_[VpnProtocol::kOpenVpn])) {
      const ReconciliationScope scope{.expected_session_epoch = epoch,
                                      .operation_id = std::nullopt,
                                      .restoring_startup_state = true};
      co_await RestoreNetworkStateAfterFailedDisconnect(std::nullopt, scope);
      Notify();
      co_return;
    }

    // Must come before ClearRuntimeVerification, which drops the flag tested here; the
    // verification's message would otherwise outlive it.
    if (runtime_verification_pending_) message_.reset();

    stage = "startup_state_commit";
    ClearRuntimeVerification();
    // An observation that saw two tunnels has left both running, so the connected status committed
    // below is marked as unconfirmed.
    tunnel_state_unconfirmed_ = observation_only && wireguard && openvpn;
    // A running tunnel and a retained protection exclude each other: the protocol is kept in one
    // of the two members at most.
    retained_protocol_ = active_protocol_ ? std::nullopt : owner;
    SetConnectedAt(std::nullopt);
    // What remains after the cases below: a protection is held without a tunnel and does not block
    // traffic. A tunnel gives kConnected, no owner kDisconnected, and a blocking owner kBlocked.
    VpnStatus status = VpnStatus::kError;
    if (active_protocol_) {
      status = VpnStatus::kConnected;
    } else if (!retained_protocol_) {
      status = VpnStatus::kDisconnected;
    } else if (RetainedProtectionBlocksTraffic()) {
      status = VpnStatus::kBlocked;
    }
    machine_.Force(status);
    if (status == VpnStatus::kDisconnected) native_protection_seen_active_ = false;
    if (status == VpnStatus::kConnected) {
      IgnoreConnectivityEvents(kIgnoreConnectivityAfterConnectedLoad);
    }
    connected_location_id_.reset();
    if (active_protocol_) {
      const auto location = last_connected_location_.find(*active_protocol_);
      if (location != last_connected_location_.end()) connected_location_id_ = location->second;
    }

    if (status == VpnStatus::kBlocked) {
      message_ = kConnectionInterruptedKillSwitchText;
    } else if (retained_protocol_) {
      message_ = PartialProtectionMessage();
    }
    // Comes last because another user's ownership overrides the protection texts chosen above.
    if (RuntimeOwnedByAnotherUser()) message_ = kRuntimeOwnedByAnotherUserText;
    Notify();
    co_return;
  } catch (...) {
    // A handler cannot await, so the exception is carried out and the recovery runs below.
    failure = std::current_exception();
  }

  if (session_epoch_ != epoch) co_return;
  // The running scope is still alive here, so this failure's code and Windows error are kept for
  // the verification.
  RecordNativeStateFailure(stage, failure, stopwatch.ElapsedMs());
  // A failed duplicate disconnect leaves a command's outcome to tell, not the start-up state's.
  const ReconciliationScope scope{.expected_session_epoch = epoch,
                                  .operation_id = std::nullopt,
                                  .restoring_startup_state = !duplicate_disconnect_started};
  const std::optional<VpnProtocol> protocol = active_protocol_;
  co_await RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
  Notify();
}

QCoro::Task<> AppController::LoadOpenVpnRuntime() {
  const std::string stage = "openvpn_availability";
  PhaseTrace(kArea, stage, "begin");
  const Stopwatch stopwatch(clock_);
  std::exception_ptr failure;
  try {
    const bool available = co_await openvpn_.IsAvailable();
    openvpn_available_ = available;
    PhaseTrace(kArea, stage, "completed", available ? "available" : "unavailable",
               stopwatch.ElapsedMs());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    FailureTrace(kArea, stage, failure, stopwatch.ElapsedMs());
    // A failed check counts as unavailable and is not thrown to the caller. RecheckOpenVpnRuntime
    // can ask again, as it skips the check only once OpenVPN is available.
    openvpn_available_ = false;
  }
  Notify();
}

QCoro::Task<> AppController::RecheckOpenVpnRuntime() {
  if (openvpn_available_) co_return;
  co_await LoadOpenVpnRuntime();
}

QCoro::Task<> AppController::RetryRuntimeVerification(VerificationTrigger trigger) {
  const bool automatic = trigger == VerificationTrigger::kAutomatic;
  // A retry by hand gives up the deferred auto-connect, even when the next line finds nothing to
  // verify.
  if (!automatic) deferred_startup_auto_connect_ = false;
  if (signing_out_ || !runtime_verification_pending_ || runtime_verification_running_) co_return;
  // A retry by hand replaces the waiting timer and starts the delays from the first one again.
  if (!automatic) {
    if (runtime_retry_timer_) timers_.Cancel(*std::exchange(runtime_retry_timer_, std::nullopt));
    runtime_retry_index_ = 0;
  }

  const int64_t epoch = session_epoch_;
  runtime_verification_running_ = true;
  Notify();
  std::exception_ptr failure;
  try {
    co_await LoadTunnelState(TunnelStateLoad::kObservationOnly);
  } catch (...) {
    failure = std::current_exception();
  }
  runtime_verification_running_ = false;
  // Arms the next try only if the load left the verification pending. The running flag is lowered
  // and the retry armed before the failure is rethrown, so a throwing load does not end the
  // series.
  if (session_epoch_ == epoch) ScheduleRuntimeVerificationRetry();
  // Told even when the session changed meanwhile: the pages would keep showing it running.
  Notify();
  if (failure) std::rethrow_exception(failure);

  if (session_epoch_ != epoch || runtime_verification_pending_) co_return;
  co_await LoadOpenVpnRuntime();
  if (session_epoch_ != epoch) co_return;
  // A saved session still to be verified comes first, with its own auto-connect skipped. Otherwise
  // the locations are refreshed, unless an explicit disconnect is required.
  if (saved_session_verification_pending_) {
    co_await RecoverSavedSession(RecoveryAutoConnect::kSkipped);
  } else if (!RequiresExplicitDisconnect()) {
    std::optional<std::string> selected;
    try {
      selected = co_await store_.SelectedLocation();
    } catch (...) {
      // An unreadable selection refreshes the list without one.
    }
    if (session_epoch_ != epoch) co_return;
    co_await RefreshLocations(std::move(selected));
  }
  // Last, because the deferred connect needs the profile and the location catalogue that the steps
  // above may bring.
  if (automatic && session_epoch_ == epoch) co_await ResumeDeferredStartupAutoConnect();
}

void AppController::ScheduleRuntimeVerificationRetry() {
  // At most one retry timer exists at a time, so repeated calls do not shorten the wait or use up
  // delays.
  if (signing_out_ || !initialized_ || !runtime_verification_pending_ || runtime_retry_timer_) {
    return;
  }
  const bool broker_unavailable = runtime_failure_code_ == "broker_unavailable";
  const size_t length =
      broker_unavailable ? kBrokerUnavailableRetryDelays.size() : kOtherFailureRetryDelays.size();
  // The index is shared by both tables. At index 3 an unavailable broker is tried again after 5 s,
  // while another failure gets no further automatic try.
  if (runtime_retry_index_ >= length) return;
  const std::chrono::milliseconds delay = broker_unavailable
                                              ? kBrokerUnavailableRetryDelays[runtime_retry_index_]
                                              : kOtherFailureRetryDelays[runtime_retry_index_];
  ++runtime_retry_index_;
  const int64_t epoch = session_epoch_;
  runtime_retry_timer_ = timers_.SingleShot(delay, [this, epoch] {
    // Emptied first, because the retry started below calls ScheduleRuntimeVerificationRetry, which
    // does nothing while a timer is noted.
    runtime_retry_timer_.reset();
    if (session_epoch_ != epoch) return;
    Detach(kArea, RetryRuntimeVerification(VerificationTrigger::kAutomatic));
  });
}

// Ends the verification as a whole: with the index back at zero, a later one starts from the 250
// ms delay, and the cancelled timer cannot start a load nobody waits for.
void AppController::ClearRuntimeVerification() {
  runtime_verification_pending_ = false;
  runtime_failure_code_.reset();
  runtime_windows_error_.reset();
  runtime_retry_index_ = 0;
  if (runtime_retry_timer_) timers_.Cancel(*std::exchange(runtime_retry_timer_, std::nullopt));
}

QCoro::Task<> AppController::ResumeDeferredStartupAutoConnect() {
  if (!deferred_startup_auto_connect_ || signing_out_) co_return;
  // These cases drop the deferred connect for good; the later returns that leave the flag set let
  // another call try again.
  if (!auto_connect_on_launch_ || RuntimeOwnedByAnotherUser() || RequiresExplicitDisconnect() ||
      machine_.status() == VpnStatus::kConnected) {
    deferred_startup_auto_connect_ = false;
    co_return;
  }
  if (!ProfileLoaded()) {
    // The saved session may still come back; anything else means there is no one to connect.
    if (!saved_session_verification_pending_ && !token_store_unreadable_) {
      deferred_startup_auto_connect_ = false;
    }
    co_return;
  }
  const bool ready = !runtime_verification_pending_ && !saved_session_verification_pending_ &&
                     !token_store_unreadable_ && !IsBusy() && !LocationMigrationActive() &&
                     !locations_loading_ && location_catalogue_available_ &&
                     machine_.status() == VpnStatus::kDisconnected;
  if (!ready) co_return;
  // Cleared before the await, so a call arriving while QuickConnect runs does not connect a second
  // time.
  deferred_startup_auto_connect_ = false;
  CancelSavedSessionVerificationRetry();
  co_await QuickConnect();
}

void AppController::IgnoreConnectivityEvents(std::chrono::milliseconds duration) {
  const int64_t until_us = clock_.UtcMicroseconds() +
                           std::chrono::duration_cast<std::chrono::microseconds>(duration).count();
  // The deadline only moves forward: with 10 s still to run, a request for 2 s changes nothing.
  if (until_us > ignore_connectivity_until_us_) ignore_connectivity_until_us_ = until_us;
}

}  // namespace kivovpn::app
