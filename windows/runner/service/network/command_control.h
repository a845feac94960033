// The control block of one engine session's network work: cancellation, deadline, the network
// contract, the first setup failure and the last cleanup failure with their kinds, the check
// results, times and the cleanup steps left for later; reached by the threads that work for the
// session through scoped thread bindings, so deep code records and cancels without new arguments.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

#include "windows/runner/common/diagnostic_words/network_command_kind.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/service/network/engine_progress.h"
#include "windows/runner/service/network/network_lists.h"

namespace kivovpn::network {

// Bits of a network check result.
inline constexpr uint32_t kNetworkCheckAdapter = 1;
inline constexpr uint32_t kNetworkCheckAddresses = 2;
inline constexpr uint32_t kNetworkCheckRoutes = 4;
inline constexpr uint32_t kNetworkCheckDns = 8;
inline constexpr uint32_t kNetworkCheckDnsUnreadable = 16;
// What a contract check answers when no contract was recorded.
inline constexpr uint32_t kNetworkCheckNoContract =
    kNetworkCheckAddresses | kNetworkCheckRoutes | kNetworkCheckDns;

inline constexpr uint32_t kCleanupFailureCountCap = 1000000;
// How long a teardown may take from its start, whatever the session's own deadline.
inline constexpr uint64_t kCleanupBudgetMs = 15000;

// A cleanup step left for a later pass; true once its work is done.
using DeferredCleanupStep = std::function<bool()>;

// Shared between the session's worker, the thread that stops it and the diagnostics: the flags,
// failures, counts and times are atomics; the contract is written before the session starts and
// the deferred steps only by the thread that owns the cleanup.
struct CommandControl {
  bool contract_recorded = false;
  NetworkLists expected;
  std::vector<uint32_t> expected_prefix_lengths;  // one per expected address

  std::atomic<bool> cancel_requested{false};  // only ever goes from false to true
  std::atomic<bool> command_failure_seen{false};
  std::atomic<uint32_t> first_failure_kind{0};  // a NetworkCommandKind; 0 = none
  std::atomic<uint32_t> first_failure_code{0};
  std::atomic<uint32_t> network_check_mask{0};
  std::atomic<uint32_t> addresses_expected{0};
  std::atomic<uint32_t> addresses_present{0};
  std::atomic<uint32_t> addresses_tentative{0};
  std::atomic<uint32_t> addresses_duplicate{0};
  std::atomic<uint64_t> setup_actions_ms{0};
  std::atomic<uint64_t> postcondition_ms{0};
  std::atomic<uint32_t> last_cleanup_failure_kind{0};
  std::atomic<uint32_t> last_cleanup_failure_code{0};
  std::atomic<uint32_t> cleanup_failure_count{0};
  std::atomic<uint64_t> deadline{0};  // a clock tick in ms; 0 = none

  std::vector<DeferredCleanupStep> deferred_cleanup;

  // The pulled network against the contract: kNetworkCheckNoContract without one; else bits 2
  // (addresses, their order and prefix lengths), 4 (routes), 8 (DNS servers).
  uint32_t CheckNetworkContract(const NetworkLists& observed,
                                const std::vector<uint32_t>& observed_prefix_lengths) const;
};

// The calling thread's bindings: null, 0 and null when nothing is bound.
CommandControl* ActiveCommandControl();
// Non-zero: the thread is tearing down, until this tick.
uint64_t CleanupDeadline();
EngineProgress* ActiveEngineProgress();

// Each binds a value for the calling thread for the scope's life and restores the previous one.
class ScopedCommandControl {
 public:
  explicit ScopedCommandControl(CommandControl* control);
  ~ScopedCommandControl();
  ScopedCommandControl(const ScopedCommandControl&) = delete;
  ScopedCommandControl& operator=(const ScopedCommandControl&) = delete;

 private:
  CommandControl* previous_;
};

// Cleanup mode: cancellation is ignored, failures go to the cleanup fields, and every command
// ends by the cleanup deadline, now + kCleanupBudgetMs unless the thread already has one.
class ScopedCleanupMode {
 public:
  explicit ScopedCleanupMode(const platform::Clock& clock = platform::SystemClock());
  ~ScopedCleanupMode();
  ScopedCleanupMode(const ScopedCleanupMode&) = delete;
  ScopedCleanupMode& operator=(const ScopedCleanupMode&) = delete;

 private:
  uint64_t previous_;
};

class ScopedEngineProgress {
 public:
  explicit ScopedEngineProgress(EngineProgress* progress);
  ~ScopedEngineProgress();
  ScopedEngineProgress(const ScopedEngineProgress&) = delete;
  ScopedEngineProgress& operator=(const ScopedEngineProgress&) = delete;

 private:
  EngineProgress* previous_;
};

// Outside cleanup mode, with a bound control that has cancel requested.
bool IsNetworkCommandCancelled();

// Into the bound control (nothing without one): in cleanup mode the last cleanup failure and the
// count; otherwise the first failure of the setup, kept once written.
void RecordNetworkFailure(NetworkCommandKind kind, uint32_t code);

// Whether a command's failure is recorded: off where the caller records its own.
enum class FailureRecording : uint8_t { kOff, kOn };

// RecordNetworkFailure when recording is on; outside cleanup mode it first marks that a command
// failed.
void RecordCommandFailure(NetworkCommandKind kind, uint32_t code, FailureRecording recording);

// The transport's events, numbered as it reports them.
inline constexpr uint32_t kTransportPeerReady = 0;
inline constexpr uint32_t kTransportSendAttempt = 1;
inline constexpr uint32_t kTransportSendCompleted = 2;
inline constexpr uint32_t kTransportSendFailed = 3;
inline constexpr uint32_t kTransportPacketReceived = 4;

// Counts one event into the bound EngineProgress, under its mutex; other values and a thread
// without one do nothing.
void CountTransportEvent(uint32_t event);

}  // namespace kivovpn::network
