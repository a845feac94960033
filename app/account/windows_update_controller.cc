/*
 * Runs the update operations one at a time and keeps the state its callers read. Check, prepare
 * and install go through Run, which refuses or joins a call while another is running, sets the
 * status, catches failures and notifies. The operations load the environment, ask for the latest
 * release and share environment_, release_ and prepared_. Since that state can change during a
 * wait, they ask Stale afterwards, and a stale operation leaves the status alone. A package must
 * be prepared before it can be launched, and both steps revalidate the release first.
 */
#include "app/account/windows_update_controller.h"

#include <utility>

#include "app/account/windows_update_failure_mapping.h"
#include "app/account/windows_update_trace_codes.h"
#include "app/runtime/diagnostic_log.h"
#include "app/runtime/failure.h"

namespace kivovpn::app {
namespace {

constexpr char kArea[] = "update";
constexpr char kEnvironmentStage[] = "environment";
constexpr char kUpdateCheckStage[] = "update_check";
constexpr char kPrepareStage[] = "prepare_update";
constexpr char kInstallStage[] = "install_update";
constexpr char kDiscardStage[] = "discard_update";

// What sets one operation apart in Run: its trace stage, the code for a failure that brings none
// of its own, and the status shown while it runs.
struct OperationRow {
  std::string_view stage;
  std::string_view default_code;
  WindowsUpdateStatus running_status;
};

OperationRow RowOf(UpdateOperation kind) {
  switch (kind) {
    case UpdateOperation::kCheck:
      return {kUpdateCheckStage, "update_request_failed", WindowsUpdateStatus::kChecking};
    case UpdateOperation::kPrepare:
      return {kPrepareStage, "update_prepare_failed", WindowsUpdateStatus::kDownloading};
    case UpdateOperation::kInstall:
      return {kInstallStage, "update_install_failed", WindowsUpdateStatus::kInstalling};
    case UpdateOperation::kDiscard:
      break;
  }
  return {kDiscardStage, "update_storage_failed", WindowsUpdateStatus::kIdle};
}

bool IsUpdatableMode(WindowsInstallationMode mode) {
  return mode == WindowsInstallationMode::kInstalled || mode == WindowsInstallationMode::kPortable;
}

bool IsUpdatableArch(std::string_view arch) { return arch == "x64" || arch == "arm64"; }

// The environment's own failures: an answer of the wrong shape is invalid, anything else means
// the desktop client could not say.
WindowsUpdateFailure EnvironmentFailure(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const AppFailure& failure) {
    // These two kinds mean an answer came but could not be read; other failures fall through this
    // block or the empty handler to the return below.
    if (failure.kind() == FailureKind::kFormat || failure.kind() == FailureKind::kType) {
      return WindowsUpdateFailure("update_environment_invalid", {.stage = kEnvironmentStage});
    }
  } catch (...) {
  }
  return WindowsUpdateFailureOf(error, "update_environment_unavailable", kEnvironmentStage);
}

}  // namespace

WindowsUpdateController::WindowsUpdateController(WindowsUpdateManifests& manifests,
                                                 WindowsUpdateBridge& bridge, const Clock& clock,
                                                 std::function<void()> on_change,
                                                 ApiTraceRequestCounter& request_ids)
    : manifests_(manifests),
      bridge_(bridge),
      clock_(clock),
      on_change_(std::move(on_change)),
      request_ids_(request_ids) {}

// A failed check does not throw here; Run stores it in failure_ and sets kError.
QCoro::Task<> WindowsUpdateController::CheckForUpdates() {
  co_await Run(UpdateOperation::kCheck, {});
}

QCoro::Task<> WindowsUpdateController::PrepareUpdate() {
  co_await Run(UpdateOperation::kPrepare, {});
}

// True only when the launch went through, in this call or in the running install it joined.
QCoro::Task<bool> WindowsUpdateController::InstallPreparedUpdate(PreinstallStep preinstall) {
  co_return co_await Run(UpdateOperation::kInstall, std::move(preinstall));
}

bool WindowsUpdateController::CanUpdate() const {
  return environment_ && IsUpdatableMode(environment_->installation_mode);
}

bool WindowsUpdateController::CanAutomaticallyUpdate() const {
  return CanUpdate() && release_ && release_->SupportsAutomaticUpdate();
}

// kUnsupported alone does not tell, since a wrong architecture or an old Windows build sets it
// too; the code makes the difference.
bool WindowsUpdateController::RequiresManualInstallation() const {
  return status_ == WindowsUpdateStatus::kUnsupported && failure_ &&
         failure_->code() == "update_installer_manual";
}

// Starts an operation, joins the one of the same kind that is running, or refuses. The result is
// false for a refusal or a failure, and only an install can return true.
QCoro::Task<bool> WindowsUpdateController::Run(UpdateOperation kind, PreinstallStep preinstall) {
  const OperationRow row = RowOf(kind);
  // After a launch nothing else may start. This test comes before the others, so kLaunched stays.
  if (status_ == WindowsUpdateStatus::kLaunched) {
    Trace("operation_skipped", "already_launched", row.stage);
    co_return false;
  }
  if (running_) {
    if (running_->kind != kind) {
      Trace("operation_skipped", "operation_in_progress", row.stage);
      co_return false;
    }
    Trace("operation_coalesced", "operation_in_progress", row.stage);
    // Copies are needed because running_ is reset before the waiting callers resume. A joined
    // call's preinstall step is not run; its result is that of the first call.
    const Completion done = running_->done;
    const std::shared_ptr<bool> shared_result = running_->result;
    co_await done.Wait();
    co_return *shared_result;
  }

  const int64_t generation = ++generation_;
  const int64_t request_id = request_ids_.Next();
  request_id_ = request_id;
  Running running{kind, Completion(), std::make_shared<bool>(false)};
  // Set before Notify and before the first wait, so a call made during either finds the operation
  // running.
  running_ = running;
  status_ = row.running_status;
  failure_.reset();
  const int64_t started = Now();
  Trace("operation_started", WindowsUpdateTraceCodes::Operation(NameOf(kind)), row.stage);
  Notify();

  bool result = false;
  std::exception_ptr error;
  try {
    switch (kind) {
      case UpdateOperation::kCheck:
        co_await Check(generation);
        break;
      case UpdateOperation::kPrepare:
        co_await Prepare(generation);
        break;
      case UpdateOperation::kInstall:
        result = co_await Install(generation, std::move(preinstall));
        break;
      case UpdateOperation::kDiscard:
        break;
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const WindowsUpdateFailure failure = WindowsUpdateFailureOf(error, row.default_code, row.stage);
    Trace("operation_failed", std::nullopt, std::nullopt, Now() - started, &failure);
    // The failure is traced either way, but a stale operation must not overwrite the state of what
    // came after it.
    if (!Stale(generation)) {
      failure_ = failure;
      status_ = WindowsUpdateStatus::kError;
    }
    result = false;
  }
  // Reset before Notify so that the callback can start the next operation. That one takes
  // request_id_ for itself, which is why the id is cleared below only if it is still this
  // operation's.
  running_.reset();
  Notify();
  if (!error) {
    Trace("operation_completed", WindowsUpdateTraceCodes::Status(NameOf(status_)), row.stage,
          Now() - started);
  }
  if (request_id_ == request_id) request_id_.reset();
  *running.result = result;
  // The result has to be written first, because joined callers read it once this wakes them.
  running.done.Complete();
  co_return result;
}

QCoro::Task<bool> WindowsUpdateController::Check(int64_t generation) {
  // A check is content with an environment and a manifest from earlier; prepare and install read
  // both anew.
  co_await LoadEnvironment(EnvironmentRead::kKnownAllowed);
  if (Stale(generation)) co_return false;
  if (!Supported(nullptr)) co_return false;

  std::optional<WindowsUpdateRelease> release =
      co_await LatestRelease(ManifestFreshness::kCachedAllowed);
  if (Stale(generation)) co_return false;
  release_ = std::move(release);

  // A prepared package is kept only if it is still the offered artifact and fits the current
  // environment. release_ is tested first since SameArtifact needs a value.
  if (prepared_ && (!release_ || !SameArtifact(prepared_->release, *release_) ||
                    !PreparedEnvironmentMatches())) {
    co_await DiscardPrepared();
    if (Stale(generation)) co_return false;
  }

  std::string code;
  if (IsNewer(release_)) {
    // Both tests write kUnsupported and their own failure when they refuse, so the branch below
    // has only the trace code to choose.
    if (Supported(&*release_) && AutomaticPackageSupported(*release_)) {
      status_ = prepared_ ? WindowsUpdateStatus::kReady : WindowsUpdateStatus::kAvailable;
      code = prepared_ ? "ready" : "available";
    } else {
      code = RequiresManualInstallation() ? "manual_installation" : "unsupported";
    }
  } else {
    status_ = WindowsUpdateStatus::kNoUpdate;
    code = "no_update";
  }
  DiagnosticLog::Record(kArea, "check_succeeded", {.code = code});
  co_return true;
}

QCoro::Task<bool> WindowsUpdateController::Prepare(int64_t generation) {
  co_await LoadEnvironment(EnvironmentRead::kRefresh);
  if (Stale(generation)) co_return false;
  RequireUpdateDistribution();
  if (!Supported(nullptr)) co_return false;

  // Taken before the call below, which overwrites release_.
  const std::optional<WindowsUpdateRelease> previous = release_;
  const std::optional<WindowsUpdateRelease> latest = co_await RevalidatedNewerRelease(generation);
  // Each of these ends the operation: nothing newer, or nothing this computer can apply, is
  // never downloaded.
  if (!latest) co_return false;
  const WindowsUpdateRelease& release = *latest;
  if (!Supported(&release) || !AutomaticPackageSupported(release)) {
    co_await DiscardPrepared();
    co_return false;
  }
  // If one release was stored and another artifact comes back, the operation stops at kAvailable
  // with "update_changed" and downloads nothing. release_ already holds the new one, so the next
  // prepare compares against that and can go on.
  if (previous && !SameArtifact(*previous, release)) {
    co_await DiscardPrepared();
    if (Stale(generation)) co_return false;
    status_ = WindowsUpdateStatus::kAvailable;
    failure_ = WindowsUpdateFailure("update_changed");
    co_return false;
  }
  if (prepared_ && SameArtifact(prepared_->release, release) && PreparedEnvironmentMatches()) {
    status_ = WindowsUpdateStatus::kReady;
    co_return true;
  }

  // A package still held here is another artifact or was made for another environment. prepared_
  // has room for one, so the old package goes before the new download.
  co_await DiscardPrepared();
  if (Stale(generation)) co_return false;
  const int64_t started = PhaseStarted("download_prepare", kPrepareStage);
  std::string token;
  try {
    token = co_await bridge_.PrepareUpdate(release);
  } catch (...) {
    PhaseFailed("download_prepare", kPrepareStage, "update_prepare_failed", started,
                std::current_exception());
    throw;
  }
  PhaseCompleted("download_prepare", kPrepareStage, std::nullopt, started);
  // Stored even when the operation is stale, so that the token is not lost and the package can be
  // discarded later.
  prepared_ = Prepared{*environment_, release, std::move(token)};
  if (!Stale(generation)) status_ = WindowsUpdateStatus::kReady;
  co_return true;
}

QCoro::Task<bool> WindowsUpdateController::Install(int64_t generation, PreinstallStep preinstall) {
  co_await LoadEnvironment(EnvironmentRead::kRefresh);
  if (Stale(generation)) co_return false;
  RequireUpdateDistribution();

  if (!prepared_) {
    // Only an installer the user runs has nothing to prepare; it stays with the user.
    if (!release_ || !IsNewer(release_) || !release_->RequiresManualInstallation()) {
      throw WindowsUpdateFailure("update_not_prepared");
    }
    // Called for the status and failure they set; the result is false whatever they answer.
    if (Supported(&*release_)) AutomaticPackageSupported(*release_);
    co_return false;
  }
  if (!PreparedEnvironmentMatches()) {
    co_await DiscardPrepared();
    throw WindowsUpdateFailure("update_changed");
  }

  const std::optional<WindowsUpdateRelease> latest = co_await RevalidatedNewerRelease(generation);
  if (!latest) co_return false;
  if (!Supported(&*latest) || !AutomaticPackageSupported(*latest) ||
      !SameArtifact(prepared_->release, *latest)) {
    // Read before the wait. The status was kInstalling until the tests above, so kUnsupported here
    // means one of them refused and its failure must stay.
    const bool unsupported = status_ == WindowsUpdateStatus::kUnsupported;
    co_await DiscardPrepared();
    if (!unsupported && !Stale(generation)) {
      status_ = WindowsUpdateStatus::kAvailable;
      failure_ = WindowsUpdateFailure("update_changed");
    }
    co_return false;
  }

  // The manifest request took time, so the environment is read and compared once more before the
  // preinstall step and the launch.
  co_await LoadEnvironment(EnvironmentRead::kRefresh);
  if (Stale(generation)) co_return false;
  RequireUpdateDistribution();
  if (!PreparedEnvironmentMatches()) {
    co_await DiscardPrepared();
    throw WindowsUpdateFailure("update_changed");
  }

  int64_t started = PhaseStarted("preinstall", kInstallStage);
  std::exception_ptr error;
  try {
    // An empty step is allowed and counts as completed.
    if (preinstall) co_await preinstall();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    PhaseFailed("preinstall", kInstallStage, "update_preinstall_failed", started, error);
    // Without a stage, so the operation gives its own; the caller's own update codes stay.
    throw WindowsUpdateFailureOf(error, "update_preinstall_failed", std::nullopt);
  }
  PhaseCompleted("preinstall", kInstallStage, std::nullopt, started);
  // The step has already run at this point; a stale operation still stops short of the launch.
  if (Stale(generation)) co_return false;

  const std::string token = prepared_->token;
  started = PhaseStarted("install_launch", kInstallStage);
  try {
    co_await bridge_.InstallUpdate(token);
  } catch (...) {
    PhaseFailed("install_launch", kInstallStage, "update_install_failed", started,
                std::current_exception());
    throw;
  }
  PhaseCompleted("install_launch", kInstallStage, std::nullopt, started);
  // Dropped only after the call succeeded; a failed launch keeps the package and its token for
  // another try.
  prepared_.reset();
  if (!Stale(generation)) status_ = WindowsUpdateStatus::kLaunched;
  co_return true;
}

// Gives the latest release if it is newer than the environment's version, with release_ updated on
// the way. None means stale or nothing newer; in the second case the prepared package has been
// discarded and the status is kNoUpdate, so callers just return.
QCoro::Task<std::optional<WindowsUpdateRelease>> WindowsUpdateController::RevalidatedNewerRelease(
    int64_t generation) {
  std::optional<WindowsUpdateRelease> latest =
      co_await LatestRelease(ManifestFreshness::kRevalidate);
  if (Stale(generation)) co_return std::nullopt;
  release_ = latest;
  if (!IsNewer(latest)) {
    co_await DiscardPrepared();
    if (!Stale(generation)) status_ = WindowsUpdateStatus::kNoUpdate;
    co_return std::nullopt;
  }
  co_return latest;
}

QCoro::Task<> WindowsUpdateController::LoadEnvironment(EnvironmentRead read) {
  if (read == EnvironmentRead::kKnownAllowed && environment_) {
    Trace("environment_cached", std::nullopt, kEnvironmentStage, 0);
    co_return;
  }
  const int64_t started = PhaseStarted("environment", kEnvironmentStage);
  std::optional<WindowsUpdateEnvironment> environment;
  std::exception_ptr error;
  try {
    environment = co_await bridge_.GetEnvironment();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    const WindowsUpdateFailure failure = EnvironmentFailure(error);
    // The mapped failure is wrapped again so that the trace is made from the same failure that is
    // thrown.
    PhaseFailed("environment", kEnvironmentStage, "update_environment_unavailable", started,
                std::make_exception_ptr(failure));
    throw failure;
  }
  PhaseCompleted("environment", kEnvironmentStage, std::nullopt, started);
  Trace("environment_distribution",
        WindowsUpdateTraceCodes::InstallationMode(NameOf(environment->installation_mode)),
        kEnvironmentStage);
  Trace("environment_architecture",
        IsUpdatableArch(environment->arch) ? std::string_view(environment->arch) : "unsupported",
        kEnvironmentStage);
  // Replaced only on success; after a failed refresh the earlier environment remains.
  environment_ = std::move(environment);
}

// Without a release only the architecture is tested, which lets callers ask before fetching a
// manifest. With one, a minimum build of 22000 refuses a computer on 19045, and a release without
// a minimum fits every build.
bool WindowsUpdateController::Supported(const WindowsUpdateRelease* release) {
  Trace("compatibility_started", std::nullopt, std::nullopt);
  const bool arch_supported = environment_ && IsUpdatableArch(environment_->arch);
  const bool build_supported =
      !release || !release->min_windows_build() ||
      (environment_ && environment_->windows_build >= *release->min_windows_build());
  if (!arch_supported || !build_supported) {
    SetUnsupported("update_unsupported");
    Trace("compatibility_completed", "update_unsupported", std::nullopt);
    return false;
  }
  Trace("compatibility_completed", "supported", std::nullopt);
  return true;
}

// Callers run this only after Supported agreed, so its failure code does not replace
// "update_unsupported".
bool WindowsUpdateController::AutomaticPackageSupported(const WindowsUpdateRelease& release) {
  Trace("package_support_started", std::nullopt, std::nullopt);
  if (release.SupportsAutomaticUpdate()) {
    Trace("package_support_completed", "automatic", std::nullopt);
    return true;
  }
  SetUnsupported("update_installer_manual");
  Trace("package_support_completed", "update_installer_manual", std::nullopt);
  return false;
}

bool WindowsUpdateController::IsNewer(const std::optional<WindowsUpdateRelease>& release) {
  Trace("version_comparison_started", std::nullopt, std::nullopt);
  // An equal version compares as 0 and is not newer; without a release or an environment the
  // answer is false too.
  const bool newer =
      release && environment_ && release->version().CompareTo(environment_->version) > 0;
  Trace("version_comparison_completed", newer ? "newer" : "not_newer", std::nullopt);
  return newer;
}

void WindowsUpdateController::RequireUpdateDistribution() {
  Trace("distribution_started", std::nullopt, std::nullopt);
  if (CanUpdate()) {
    Trace("distribution_completed",
          WindowsUpdateTraceCodes::InstallationMode(NameOf(environment_->installation_mode)),
          std::nullopt);
    return;
  }
  Trace("distribution_failed", "update_environment_unavailable", std::nullopt);
  throw WindowsUpdateFailure("update_environment_unavailable");
}

// Only architecture and installation mode count; a different version or Windows build still
// matches.
bool WindowsUpdateController::PreparedEnvironmentMatches() {
  Trace("prepared_environment_started", std::nullopt, std::nullopt);
  const bool matches = prepared_ && environment_ &&
                       prepared_->environment.arch == environment_->arch &&
                       prepared_->environment.installation_mode == environment_->installation_mode;
  Trace("prepared_environment_completed", matches ? "matched" : "changed", std::nullopt);
  return matches;
}

bool WindowsUpdateController::SameArtifact(const WindowsUpdateRelease& a,
                                           const WindowsUpdateRelease& b) {
  Trace("artifact_comparison_started", std::nullopt, std::nullopt);
  const bool same = a.SameArtifact(b);
  Trace("artifact_comparison_completed", same ? "matched" : "changed", std::nullopt);
  return same;
}

QCoro::Task<std::optional<WindowsUpdateRelease>> WindowsUpdateController::LatestRelease(
    ManifestFreshness freshness) {
  // environment_ must be loaded before this call, as it is read without a test. Every mode but
  // portable asks for the installer package.
  const WindowsUpdatePackage package =
      environment_->installation_mode == WindowsInstallationMode::kPortable
          ? WindowsUpdatePackage::kPortable
          : WindowsUpdatePackage::kInstaller;
  const int64_t started = PhaseStarted("manifest", kUpdateCheckStage);
  std::optional<WindowsUpdateRelease> release;
  try {
    release = co_await manifests_.LatestWindowsUpdate(environment_->arch, package, freshness);
  } catch (...) {
    PhaseFailed("manifest", kUpdateCheckStage, "update_request_failed", started,
                std::current_exception());
    throw;
  }
  PhaseCompleted("manifest", kUpdateCheckStage,
                 freshness == ManifestFreshness::kRevalidate ? "revalidated" : "checked", started);
  Trace("package_comparison_started", std::nullopt, std::nullopt);
  // The request named a package kind, so a release of another kind is refused as an invalid
  // manifest, after the fetch itself was traced as completed.
  if (release && release->package() != package) {
    Trace("package_comparison_failed", "update_manifest_invalid", std::nullopt);
    throw WindowsUpdateFailure("update_manifest_invalid");
  }
  Trace("package_comparison_completed", release ? "matched" : "no_release", std::nullopt);
  co_return release;
}

QCoro::Task<> WindowsUpdateController::DiscardPrepared() {
  if (!prepared_) {
    Trace("discard_skipped", "not_prepared", kDiscardStage);
    co_return;
  }
  // Kept as a copy to tell, after the wait, whether prepared_ is still the package that was
  // discarded.
  const std::string token = prepared_->token;
  const int64_t started = PhaseStarted("discard", kDiscardStage);
  std::exception_ptr error;
  try {
    co_await bridge_.DiscardUpdate(token);
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // The package stays prepared: the desktop client still holds it.
    PhaseFailed("discard", kDiscardStage, "update_storage_failed", started, error);
    // The throw ends the calling operation, so no new package is prepared while the old one is
    // held.
    throw WindowsUpdateFailureOf(error, "update_storage_failed", kDiscardStage);
  }
  PhaseCompleted("discard", kDiscardStage, std::nullopt, started);
  if (prepared_ && prepared_->token == token) prepared_.reset();
}

void WindowsUpdateController::SetUnsupported(std::string code) {
  status_ = WindowsUpdateStatus::kUnsupported;
  failure_ = WindowsUpdateFailure(std::move(code));
}

// With a failure given, code and stage are taken from it and the arguments are ignored. The
// request id is that of the running operation, or none between operations.
void WindowsUpdateController::Trace(std::string_view event, std::optional<std::string_view> code,
                                    std::optional<std::string_view> stage,
                                    std::optional<int64_t> duration_ms,
                                    const WindowsUpdateFailure* failure) const {
  TraceFields fields;
  if (failure != nullptr) {
    fields.code = failure->code();
    fields.stage = failure->stage();
    fields.windows_error = failure->windows_error();
    fields.http_status = failure->http_status();
    if (failure->trust_status()) fields.trust_status = *failure->trust_status();
    fields.reason = failure->TlsReason();
    if (failure->code() == "tls_handshake_failed") fields.error_kind = "tls";
  } else {
    if (code) fields.code = std::string(*code);
    if (stage) fields.stage = std::string(*stage);
  }
  fields.duration_ms = duration_ms;
  fields.request_id = request_id_;
  DiagnosticLog::Record(kArea, event, fields);
}

// The returned time goes back in as `started` when the phase ends. The phase name is the stem of
// the event: "discard" gives "discard_started", then "discard_completed" or "discard_failed".
int64_t WindowsUpdateController::PhaseStarted(std::string_view phase,
                                              std::string_view stage) const {
  Trace(std::string(phase) + "_started", std::nullopt, stage);
  return Now();
}

void WindowsUpdateController::PhaseCompleted(std::string_view phase, std::string_view stage,
                                             std::optional<std::string_view> code,
                                             int64_t started) const {
  Trace(std::string(phase) + "_completed", code, stage, Now() - started);
}

void WindowsUpdateController::PhaseFailed(std::string_view phase, std::string_view stage,
                                          std::string_view fallback_code, int64_t started,
                                          std::exception_ptr error) const {
  const WindowsUpdateFailure failure = WindowsUpdateFailureOf(error, fallback_code, stage);
  Trace(std::string(phase) + "_failed", std::nullopt, std::nullopt, Now() - started, &failure);
}

void WindowsUpdateController::Notify() const {
  if (on_change_) on_change_();
}

}  // namespace kivovpn::app
