// The desktop client's side of the "kivovpn/diagnostics_store" channel: calls checked on the UI
// thread against the session (generation and epoch), store jobs run one at a time on a worker
// under the per-user store mutex, answers delivered on the UI thread after the main window was
// told (kStoreResultsMessage).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "windows/runner/client/host/host_seams.h"
#include "windows/runner/client/window_messages.h"
#include "windows/runner/common/native_diagnostics/utc_clock.h"
#include "windows/runner/engine/public/binary_messenger.h"
#include "windows/runner/platform/core/clock.h"
#include "windows/runner/platform/core/system_paths.h"
#include "windows/runner/platform/security/caller_token.h"

namespace kivovpn::client {

inline constexpr std::string_view kDiagnosticsStoreChannelName = "kivovpn/diagnostics_store";

// What the channel works with: the store's user and machine root, the wall clock its rules read,
// the monotonic clock and sleeper of the store mutex's wait, and how long the worker idles before
// it purges the store on its own.
struct DiagnosticsStoreEnvironment {
  platform::SystemPaths paths;
  platform::CallerToken user;
  const native_diagnostics::UtcClock& wall_clock;
  const platform::Clock& clock;
  platform::Sleeper& sleeper;
  std::chrono::milliseconds idle_purge_interval = std::chrono::seconds(60);
};

// The store code as the application sees it: storage_* → diagnostics_storage_failed,
// operation_cancelled → diagnostics_stale_session, diagnostic_* → diagnostics_*; others unchanged.
std::string MapStoreErrorCode(std::string_view code);

class DiagnosticsStoreChannel final : public DiagnosticsStoreChannelHook {
 public:
  // Registers the call handler, starts the worker (std::system_error when it cannot start) and
  // queues one purge. The messenger must outlive the channel.
  DiagnosticsStoreChannel(engine::BinaryMessenger& messenger,
                          std::shared_ptr<WindowMessageTarget> window,
                          DiagnosticsStoreEnvironment environment);
  ~DiagnosticsStoreChannel() override;
  DiagnosticsStoreChannel(const DiagnosticsStoreChannel&) = delete;
  DiagnosticsStoreChannel& operator=(const DiagnosticsStoreChannel&) = delete;

  // On the UI thread, on kStoreResultsMessage.
  void DeliverResults() override;
  void SchedulePurge() override;
  // Removes the handler, lets the worker drain its queue (jobs of the ended session are not
  // applied) and answers every unanswered call diagnostics_stale_session. Idempotent.
  void Reset() override;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The product's channel, as HostSeams::create_diagnostics_store_channel makes it: the process's
// own user under the machine root, the system's clocks.
std::unique_ptr<DiagnosticsStoreChannelHook> CreateDiagnosticsStoreChannel(
    engine::Engine& engine, std::shared_ptr<WindowMessageTarget> window);

}  // namespace kivovpn::client
