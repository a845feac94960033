// The application's own updates: whether the account service offers a newer release for this
// computer, the desktop client's download and check of it (prepare) and the start of its
// installation, one operation at a time. Operation failures never reach the caller: they end in
// the status "error" with the failure kept for the update panel.
#pragma once

#include <QCoro/QCoroTask>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/api_trace_request_counter.h"
#include "app/account/windows_update_bridge.h"
#include "app/account/windows_update_failure.h"
#include "app/account/windows_update_manifests.h"
#include "app/account/windows_update_models.h"
#include "app/runtime/clock.h"
#include "app/runtime/completion.h"

namespace kivovpn::app {

// The caller's last step before the installer takes over (the application's own clean-up).
using PreinstallStep = std::function<QCoro::Task<>()>;

class WindowsUpdateController {
 public:
  // `manifests`, `bridge` and `clock` outlive the controller; `on_change` runs when an operation
  // starts and when it ends, and must not throw (it only tells the screens to read again).
  WindowsUpdateController(WindowsUpdateManifests& manifests, WindowsUpdateBridge& bridge,
                          const Clock& clock, std::function<void()> on_change = {},
                          ApiTraceRequestCounter& request_ids = ApiTraceRequestCounter::Shared());
  WindowsUpdateController(const WindowsUpdateController&) = delete;
  WindowsUpdateController& operator=(const WindowsUpdateController&) = delete;

  // Each ends when its operation has ended. A second call of the same operation while it runs
  // shares it; another operation meanwhile, or any after "launched", returns at once.
  QCoro::Task<> CheckForUpdates();
  QCoro::Task<> PrepareUpdate();
  // True once the installation was started (status "launched").
  QCoro::Task<bool> InstallPreparedUpdate(PreinstallStep preinstall);

  WindowsUpdateStatus status() const { return status_; }
  const std::optional<WindowsUpdateRelease>& release() const { return release_; }
  const std::optional<WindowsUpdateEnvironment>& environment() const { return environment_; }
  const std::optional<WindowsUpdateFailure>& failure() const { return failure_; }
  bool HasPreparedUpdate() const { return prepared_.has_value(); }
  // An operation runs (one at a time).
  bool busy() const { return running_.has_value(); }

  // The environment is known and its installation is one the desktop client can update.
  bool CanUpdate() const;
  // And the known release is one it can apply itself.
  bool CanAutomaticallyUpdate() const;
  // The release is an installer the user runs: "unsupported" with "update_installer_manual".
  bool RequiresManualInstallation() const;

 private:
  struct Prepared {
    WindowsUpdateEnvironment environment;
    WindowsUpdateRelease release;
    std::string token;
  };
  struct Running {
    UpdateOperation kind;
    Completion done;
    std::shared_ptr<bool> result;
  };
  enum class EnvironmentRead { kKnownAllowed, kRefresh };

  QCoro::Task<bool> Run(UpdateOperation kind, PreinstallStep preinstall);
  QCoro::Task<bool> Check(int64_t generation);
  QCoro::Task<bool> Prepare(int64_t generation);
  QCoro::Task<bool> Install(int64_t generation, PreinstallStep preinstall);

  bool Stale(int64_t generation) const { return generation != generation_; }
  int64_t Now() const { return clock_.MonotonicMilliseconds(); }

  // The steps the operations share; each traces what it decided.
  QCoro::Task<> LoadEnvironment(EnvironmentRead read);
  bool Supported(const WindowsUpdateRelease* release);
  bool AutomaticPackageSupported(const WindowsUpdateRelease& release);
  bool IsNewer(const std::optional<WindowsUpdateRelease>& release);
  void RequireUpdateDistribution();
  bool PreparedEnvironmentMatches();
  bool SameArtifact(const WindowsUpdateRelease& a, const WindowsUpdateRelease& b);
  QCoro::Task<std::optional<WindowsUpdateRelease>> LatestRelease(ManifestFreshness freshness);
  // The release the service names now, kept as the known one. None when the operation ends: stale,
  // or no newer release, which lets a prepared package go and shows "noUpdate".
  QCoro::Task<std::optional<WindowsUpdateRelease>> RevalidatedNewerRelease(int64_t generation);
  QCoro::Task<> DiscardPrepared();
  void SetUnsupported(std::string code);

  // One trace line of the area "update"; a failure's code and stage win over `code` and `stage`.
  void Trace(std::string_view event, std::optional<std::string_view> code,
             std::optional<std::string_view> stage, std::optional<int64_t> duration_ms = {},
             const WindowsUpdateFailure* failure = nullptr) const;
  int64_t PhaseStarted(std::string_view phase, std::string_view stage) const;
  void PhaseCompleted(std::string_view phase, std::string_view stage,
                      std::optional<std::string_view> code, int64_t started) const;
  void PhaseFailed(std::string_view phase, std::string_view stage, std::string_view fallback_code,
                   int64_t started, std::exception_ptr error) const;
  void Notify() const;

  WindowsUpdateManifests& manifests_;
  WindowsUpdateBridge& bridge_;
  const Clock& clock_;
  const std::function<void()> on_change_;
  ApiTraceRequestCounter& request_ids_;

  WindowsUpdateStatus status_ = WindowsUpdateStatus::kIdle;
  std::optional<WindowsUpdateRelease> release_;
  std::optional<WindowsUpdateEnvironment> environment_;
  std::optional<WindowsUpdateFailure> failure_;
  std::optional<Prepared> prepared_;
  std::optional<Running> running_;
  int64_t generation_ = 0;
  std::optional<int64_t> request_id_;
};

}  // namespace kivovpn::app
