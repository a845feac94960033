// The account's devices: the list's reload under its generations, the binding of this computer
// to one of them, and the revocation of a device (for this computer's own, with the local
// tunnel and identities taken down after the service let it go).
#include <algorithm>
#include <exception>
#include <utility>

#include "app/core/app_controller.h"
#include "app/core/controller_texts.h"
#include "app/core/controller_traces.h"

namespace kivovpn::app {
namespace {

constexpr char kDevicesArea[] = "devices";
constexpr char kRefreshStage[] = "device_catalogue_refresh";

}  // namespace

// Callers take the epoch and user id before a wait and pass them here afterwards, to learn whether
// they may still touch shared state. Two absent user ids compare equal, so a signed-out caller
// still matches while the epoch stands.
bool AppController::IsSameSession(int64_t epoch, const std::optional<std::string>& user_id) const {
  return IsCurrentSession(epoch) && SignedInUserId() == user_id;
}

std::optional<std::string> AppController::SignedInUserId() const {
  if (!profile_) return std::nullopt;
  return profile_->user_id;
}

// A store that throws and a store without a token both give nullopt. An empty token can still come
// back, so the caller has to test for that as well.
QCoro::Task<std::optional<platform::SecretBytes>> AppController::ReadTokenOrNone() {
  std::optional<platform::SecretBytes> token;
  try {
    token = co_await store_.Token();
  } catch (...) {
    // An unreadable token is no token.
  }
  co_return token;
}

QCoro::Task<> AppController::RefreshDevices() { static_cast<void>(co_await RefreshDeviceList()); }

// Returns true only if this call's reply was applied while it was still current. Superseded,
// signed-out and failed loads all return false.
QCoro::Task<bool> AppController::RefreshDeviceList() {
  if (signing_out_) co_return false;
  PhaseTrace(kDevicesArea, kRefreshStage, "begin");
  // The newest refresh wins. If the counter stands at 4, this call takes 5; a second call started
  // during one of its waits takes 6, and the first then fails current() and leaves the list alone.
  const int64_t generation = ++devices_generation_;
  // Not const, because the forget below moves the snapshot counter itself and the new value has to
  // be adopted.
  int64_t expected_snapshot = device_snapshot_generation_;
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user_id = SignedInUserId();
  const auto current = [&] {
    return IsSameSession(epoch, user_id) && devices_generation_ == generation &&
           device_snapshot_generation_ == expected_snapshot;
  };
  // Looser than current() on purpose: a moved snapshot makes the reply unusable, yet this is still
  // the latest refresh and has to clear the loading flag. With a newer refresh running, the flag
  // is left to that one.
  const auto finish = [&] {
    if (IsSameSession(epoch, user_id) && devices_generation_ == generation) {
      is_loading_devices_ = false;
      Notify();
    }
  };

  const std::optional<std::optional<platform::SecretBytes>> read =
      co_await TracedOptionalLoad<std::optional<platform::SecretBytes>>(
          clock_, [this] { return store_.Token(); }, "device_catalogue_session_storage", "storage");
  std::optional<platform::SecretBytes> token;
  // Both optionals must hold a value and the bytes must not be empty; anything else ends in the
  // session_unavailable branch.
  if (read && *read && !(*read)->empty()) token = std::move(**read);
  // Tested before the missing token, since a superseded refresh must not empty a list that now
  // belongs to a newer refresh or another session.
  if (!current()) {
    PhaseTrace(kDevicesArea, kRefreshStage, "discarded", "superseded");
    finish();
    co_return false;
  }
  if (!token || !profile_) {
    PhaseTrace(kDevicesArea, kRefreshStage, "skipped", "session_unavailable");
    devices_.clear();
    device_message_.reset();
    is_loading_devices_ = false;
    Notify();
    co_return false;
  }

  is_loading_devices_ = true;
  device_message_.reset();
  Notify();
  const Stopwatch stopwatch(clock_);
  bool fresh = false;
  try {
    DeviceList list = co_await api_.Devices(std::move(*token));
    if (current()) {
      device_limit_ = list.limit;
      devices_ = std::move(list.devices);
      // Having no binding counts as still bound, so only a known id that is absent from the new
      // list leads to a forget.
      const bool still_bound =
          !current_device_id_ || std::any_of(devices_.begin(), devices_.end(), [&](const auto& d) {
            return d.device_id == *current_device_id_;
          });
      if (!still_bound) {
        // The service no longer knows this computer's device: the binding and a migration of
        // it are gone with it. The forget's own bump is expected (the task runs up to its
        // first wait at once); one made while the saved id is deleted is not.
        QCoro::Task<> forget = ForgetCurrentDeviceBinding();
        expected_snapshot = device_snapshot_generation_;
        co_await std::move(forget);
        // If the session, the refresh or the snapshot moved during the delete, the migration state
        // may belong to a newer binding, so it is left alone.
        if (current()) {
          CancelLocationMigrationPolling();
          ClearLocationMigrationState();
          co_await DeleteMigrationResumeMarker();
        }
      }
      // Asked again because the waits above can let a sign-out or a newer refresh in.
      if (current()) {
        // A device listed without a location keeps the last known one instead of erasing it.
        if (const VpnDevice* device = CurrentDevice(); device && device->location) {
          last_device_location_ = device->location;
        }
        device_catalogue_available_ = true;
        fresh = true;
        PhaseTrace(kDevicesArea, kRefreshStage, "completed", std::nullopt, stopwatch.ElapsedMs());
      }
    }
  } catch (...) {
    FailureTrace(kDevicesArea, kRefreshStage, std::current_exception(), stopwatch.ElapsedMs());
    // The list is not cleared on a failure: the page keeps the devices it has and gains the
    // message.
    if (current()) {
      device_catalogue_available_ = false;
      device_message_ = kDeviceListUnavailableText;
    }
  }
  finish();
  co_return fresh;
}

// The comparison has to come before the move empties device_id. A pending unsaved binding survives
// only when it equals the new id. Invalidating the snapshots makes a list request already under
// way fail its current() check.
void AppController::SetCurrentDeviceId(std::optional<std::string> device_id) {
  if (unsaved_device_binding_ != device_id) unsaved_device_binding_.reset();
  current_device_id_ = std::move(device_id);
  InvalidateDeviceSnapshots();
}

// Memory is cleared before the first wait, which RefreshDeviceList relies on when it reads the
// snapshot counter between starting this task and awaiting it.
QCoro::Task<> AppController::ForgetCurrentDeviceBinding() {
  SetCurrentDeviceId(std::nullopt);
  last_device_location_.reset();
  try {
    co_await store_.ClearCurrentDeviceId();
  } catch (...) {
    // The binding is gone in memory; a stale saved id is replaced at the next enrollment.
  }
}

// Restores the saved id only if devices_ contains it, so the list must be loaded first: against an
// empty list a valid saved id counts as unlisted and is deleted.
QCoro::Task<> AppController::TakeBackSavedDeviceBinding() {
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user_id = SignedInUserId();
  const std::optional<std::optional<std::string>> read =
      co_await TracedOptionalLoad<std::optional<std::string>>(
          clock_, [this] { return store_.CurrentDeviceId(); }, "stored_device_binding",
          "storage");
  if (!read || !*read || (*read)->empty()) co_return;
  // A binding a registration made meanwhile is newer; another session's list is not this one's.
  if (current_device_id_ || !IsSameSession(epoch, user_id)) co_return;
  const std::string saved = **read;
  const bool listed = std::any_of(devices_.begin(), devices_.end(),
                                  [&](const VpnDevice& d) { return d.device_id == saved; });
  if (!listed) {
    // Another account's device, or one removed while nobody was signed in here.
    co_await ForgetCurrentDeviceBinding();
    co_return;
  }
  SetCurrentDeviceId(saved);
  if (const VpnDevice* device = CurrentDevice(); device && device->location) {
    last_device_location_ = device->location;
  }
}

QCoro::Task<> AppController::DeleteMigrationResumeMarker() {
  try {
    co_await store_.ClearLocationMigration();
  } catch (...) {
    // A marker of a migration the service no longer has is dropped when it is resumed.
  }
}

// Returns the running command's handle, or nothing when none runs, so that the caller can wait for
// its body to end. running_command_ stays set here; ExecuteConnectionCommand resets it.
std::optional<Completion> AppController::InvalidateConnectionOperation(VpnStatus status) {
  std::optional<Completion> running = running_command_;
  pending_native_failure_.reset();
  machine_.Invalidate(status);
  return running;
}

// One revocation runs at a time. A call that arrives meanwhile, whichever device it names, sends
// no request and returns the running one's result.
QCoro::Task<AppController::DeviceRevocationResult> AppController::RevokeDevice(VpnDevice device) {
  if (running_revocation_) {
    // Copied because the first run resets running_revocation_ while this call may still be
    // waiting; the shared result stays alive through the copy.
    const RunningRevocation joined = *running_revocation_;
    co_await joined.done.Wait();
    const DeviceRevocationResult result = joined.result->value_or(DeviceRevocationResult::kFailed);
    co_return result;
  }
  if (signing_out_ || update_installing_) co_return DeviceRevocationResult::kFailed;

  // Set before the first wait, so RunConnectionCommand refuses new commands and IsBusyForExit
  // reports busy for the whole run.
  revoking_current_device_ = current_device_id_ && *current_device_id_ == device.device_id;
  RunningRevocation running{.done = Completion(),
                            .result = std::make_shared<std::optional<DeviceRevocationResult>>()};
  running_revocation_ = running;
  Notify();
  DeviceRevocationResult result = DeviceRevocationResult::kFailed;
  try {
    result = co_await RevokeDeviceBody(std::move(device));
  } catch (...) {
    // The body settles every failure it expects; anything else leaves the device in place.
    FailureTrace(kDevicesArea, "device_revocation", std::current_exception(), std::nullopt);
  }
  *running.result = result;
  // The result is stored before this wakes the joined callers; in the reverse order they could
  // find it empty and report kFailed.
  running.done.Complete();
  revoking_current_device_ = false;
  running_revocation_.reset();
  revoking_device_id_.reset();
  Notify();
  co_return result;
}

// The service is asked first and local state is taken down only after it agrees. Leaving before
// that point gives kFailed; after it the result is one of the two revoked values, even if a local
// step fails or the session changes.
QCoro::Task<AppController::DeviceRevocationResult> AppController::RevokeDeviceBody(
    VpnDevice device) {
  using Result = DeviceRevocationResult;
  const int64_t epoch = session_epoch_;
  const std::optional<std::string> user_id = SignedInUserId();
  std::optional<platform::SecretBytes> token = co_await ReadTokenOrNone();
  if (!IsSameSession(epoch, user_id)) co_return Result::kFailed;
  if (!profile_ || !token || token->empty()) {
    device_message_ = kSignInToManageDevicesText;
    Notify();
    co_return Result::kFailed;
  }

  revoking_device_id_ = device.device_id;
  device_message_.reset();
  enrollment_issue_.reset();
  sign_in_prompt_ = false;
  Notify();
  // Clears the row's progress mark if the session still stands and passes the result through, so
  // each exit needs only one statement.
  const auto end = [&](Result result) {
    if (IsSameSession(epoch, user_id)) {
      revoking_device_id_.reset();
      Notify();
    }
    return result;
  };

  // A refresh already under way may hold a list from before the revocation; moving the snapshot
  // makes it discard that list.
  InvalidateDeviceSnapshots();
  try {
    co_await api_.RevokeDevice(device.device_id, std::move(*token));
  } catch (...) {
    FailureTrace(kDevicesArea, "device_revocation", std::current_exception(), std::nullopt);
    // A refusal leaves the device in place; after a sign-out the page is another session's.
    if (IsSameSession(epoch, user_id)) device_message_ = kDeviceRevocationFailedText;
    co_return end(Result::kFailed);
  }

  // From here the service has let the device go: whatever breaks locally, the access is gone.
  bool cleanup_warning = false;
  try {
    // After a sign-out the local state is another session's, so nothing here is touched, though
    // the device is gone at the service.
    if (!IsSameSession(epoch, user_id)) co_return end(Result::kRevoked);
    // Evaluated again after the request, because the binding can have changed during the wait.
    const bool this_computer = current_device_id_ && *current_device_id_ == device.device_id;
    // Repeated for refreshes begun while the request ran, whose reply could still contain the
    // device and put it back.
    InvalidateDeviceSnapshots();
    std::erase_if(devices_, [&](const VpnDevice& d) { return d.device_id == device.device_id; });
    Notify();

    if (this_computer) {
      // Cancelled before the teardown, so that an automatic reconnect does not start a connection
      // in the middle of it.
      CancelAutomaticReconnect();
      if (std::optional<Completion> command =
              InvalidateConnectionOperation(VpnStatus::kDisconnecting)) {
        // Waits until the invalidated command's body has ended, so it does not work on the tunnel
        // alongside the steps below. Its failure has no bearing on the revocation and is dropped.
        try {
          co_await command->Wait();
        } catch (...) {
        }
      }
      Notify();
      if (!IsSameSession(epoch, user_id)) co_return end(Result::kRevoked);

      // Taken before the disconnect, so the restore below does not depend on what the disconnect
      // leaves in active_protocol_.
      const std::optional<VpnProtocol> protocol = active_protocol_;
      // Records a failed step and turns the final result into a warning; a null failure means the
      // step succeeded.
      const auto guarded = [&](std::exception_ptr failure, const char* stage) {
        if (!failure) return;
        FailureTrace(kDevicesArea, stage, failure, std::nullopt);
        cleanup_warning = true;
      };
      std::exception_ptr failure;
      // Each step has its own try, so a failed disconnect does not keep the identity and the
      // profile from being removed. The exchange empties the variable, or the next step would
      // report this failure again.
      try {
        co_await DisconnectActiveTunnel();
      } catch (...) {
        failure = std::current_exception();
      }
      guarded(std::exchange(failure, nullptr), "device_revocation_disconnect");
      try {
        co_await wireguard_.ResetIdentity();
      } catch (...) {
        failure = std::current_exception();
      }
      guarded(std::exchange(failure, nullptr), "device_revocation_wireguard_identity");
      try {
        co_await openvpn_.DeleteProfile();
      } catch (...) {
        failure = std::current_exception();
      }
      guarded(std::exchange(failure, nullptr), "device_revocation_openvpn_profile");

      ReconciliationScope scope;
      scope.expected_session_epoch = epoch;
      co_await RestoreNetworkStateAfterFailedDisconnect(protocol, scope);
      // The binding and the migration marker are cleared only for the session that asked; a new
      // session may have set its own.
      if (!IsSameSession(epoch, user_id)) co_return end(Result::kRevoked);

      SetCurrentDeviceId(std::nullopt);
      last_device_location_.reset();
      ClearLocationMigrationState();
      try {
        co_await store_.ClearCurrentDeviceId();
      } catch (...) {
        failure = std::current_exception();
      }
      guarded(std::exchange(failure, nullptr), "device_revocation_binding");
      try {
        co_await store_.ClearLocationMigration();
      } catch (...) {
        failure = std::current_exception();
      }
      guarded(std::exchange(failure, nullptr), "device_revocation_migration_marker");
    }
  } catch (...) {
    // Catches what the guarded steps do not cover, such as a throwing network restore. The result
    // is a warning, not kFailed, because the service has already removed the device.
    FailureTrace(kDevicesArea, "device_revocation_cleanup", std::current_exception(), std::nullopt);
    cleanup_warning = true;
  }
  if (cleanup_warning) {
    // The message needs the same session, while the caller gets the warning result either way.
    if (IsSameSession(epoch, user_id)) device_message_ = kDeviceRevokedCleanupIncompleteText;
    co_return end(Result::kRevokedWithLocalCleanupWarning);
  }
  co_return end(Result::kRevoked);
}

QString AppController::deviceMessageText() const {
  return device_message_ ? QString::fromStdString(*device_message_) : QString();
}

QString AppController::revokingDeviceIdText() const {
  return revoking_device_id_ ? QString::fromStdString(*revoking_device_id_) : QString();
}

}  // namespace kivovpn::app
