/*
 * Keeps small secrets as sealed files, one per entry, in the local application data of the user
 * the thread works for. Each operation settles on that user, impersonates it, and only then builds
 * the path and touches files. Write seals the value into a temporary file beside the entry and
 * flushes it before replacing the entry, so the old content stays until the new one is complete;
 * Read checks the size and unseals. Replacing and deleting are retried with growing waits, and
 * their failures report stage, error and attempts.
 */
#include "windows/runner/common/secure_store/secure_store.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/temporary_file_guard.h"
#include "windows/runner/platform/ipc/process.h"

namespace kivovpn::secure_store {
namespace {

using platform::FileReplace;
using platform::kErrorAccessDenied;
using platform::kErrorFileNotFound;
using platform::kErrorFileTooLarge;
using platform::kErrorLockViolation;
using platform::kErrorPathNotFound;
using platform::kErrorSharingViolation;
using platform::kErrorSuccess;
using platform::kErrorWriteFault;

// The description every entry is sealed with.
constexpr std::u16string_view kProtectionDescription = u"KivoVPN";

// Waits before attempts 2 to 6 of a replace or delete.
constexpr uint64_t kRetryWaitsMs[kReplaceAttempts - 1] = {10, 20, 40, 80, 160};

// Process-wide, so that temporary names of one process never repeat.
std::atomic<uint64_t> temporary_counter{0};

// Another program's brief hold on a file can cause these errors, so waiting may clear them. Access
// denied may also be lasting; it is then reported only after the last attempt.
bool IsRetryable(uint32_t error) {
  return error == kErrorSharingViolation || error == kErrorLockViolation ||
         error == kErrorAccessDenied;
}

// The account the operation works for: the thread's caller, or the process's own user.
platform::CallerToken EffectiveUser() {
  const platform::CallerToken& caller = platform::CurrentCallerToken();
  return caller.IsEmpty() ? platform::CallerToken::OfProcess() : caller;
}

// Sets the last error as its final step, so nothing done while filling the report can overwrite
// it. `failure` may be null; the last error is set either way.
bool Failed(SecureStoreFailure* failure, std::string_view stage, uint32_t error,
            uint32_t attempts) {
  if (failure != nullptr) *failure = {std::string(stage), error, attempts};
  platform::SetLastError(error);
  return false;
}

}  // namespace

// Without dots and separators a name cannot lead out of the store's folder: "token_1" passes,
// "Token" and "a.b" do not.
bool IsValidEntryName(std::string_view name) {
  if (name.empty() || name.size() > kMaxEntryNameLength) return false;
  for (const char c : name) {
    if (!((c >= '0' && c <= '9') || c == '_' || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

SecureStore::SecureStore(platform::SystemPaths paths, const platform::Clock& clock,
                         platform::Sleeper& sleeper, platform::FileReplace file_ops)
    : paths_(std::move(paths)),
      clock_(clock),
      sleeper_(sleeper),
      file_ops_(std::move(file_ops)),
      protector_(paths_) {}

// Worked out anew on each call, since the answer depends on the calling thread's current user.
std::filesystem::path SecureStore::SecureStoreDirectory() const {
  return paths_.LocalAppData(EffectiveUser().uid()) / "KivoVPN";
}

// An empty path means an invalid name, with the reason in the last error; callers must test for it
// before using the path.
std::filesystem::path SecureStore::SecureStoreEntryPath(std::string_view name) const {
  if (!IsValidEntryName(name)) {
    platform::SetLastError(platform::kErrorInvalidName);
    return {};
  }
  return SecureStoreDirectory() / (std::string(name) + ".bin");
}

SecureStoreReadStatus SecureStore::Read(std::string_view name,
                                        platform::SecretBytes* value) const {
  if (value == nullptr) return SecureStoreReadStatus::kOtherFailure;
  // Cleared before anything else can fail, so a failed read does not leave an earlier secret with
  // the caller.
  value->clear();

  // The same token serves the impersonation and the unsealing, so both work for one account.
  const platform::CallerToken user = EffectiveUser();
  platform::ImpersonationScope as_user(user);
  if (!as_user.ok()) return SecureStoreReadStatus::kAccessDenied;

  const std::filesystem::path path = SecureStoreEntryPath(name);
  if (path.empty()) return SecureStoreReadStatus::kOtherFailure;

  std::vector<uint8_t> blob;
  {
    platform::UniqueHandle file;
    const uint32_t open_error = file_ops_.OpenForRead(path, file);
    if (open_error == kErrorFileNotFound || open_error == kErrorPathNotFound) {
      return SecureStoreReadStatus::kAbsent;
    }
    if (open_error == kErrorAccessDenied) return SecureStoreReadStatus::kAccessDenied;
    if (open_error != kErrorSuccess) return SecureStoreReadStatus::kOtherFailure;
    uint64_t size = 0;
    if (file_ops_.Size(file, size) != kErrorSuccess) return SecureStoreReadStatus::kOtherFailure;
    // The size comes from disk and is checked before it sets the buffer's length; an empty file is
    // refused too.
    if (size == 0 || size > kMaxStoredFileSize) return SecureStoreReadStatus::kBadSize;
    blob.resize(static_cast<size_t>(size));
    size_t got = 0;
    // A file that shrank after its size was taken gives a short read, and a partial blob must not
    // go on to unsealing.
    if (file_ops_.Read(file, blob, got) != kErrorSuccess || got != blob.size()) {
      return SecureStoreReadStatus::kOtherFailure;
    }
  }

  platform::SecretBytes plaintext;
  if (protector_.Unprotect(user, blob, {}, plaintext) != kErrorSuccess) {
    return SecureStoreReadStatus::kUnprotectFailed;
  }
  *value = std::move(plaintext);
  return SecureStoreReadStatus::kSuccess;
}

bool SecureStore::Write(std::string_view name, std::span<const uint8_t> value,
                        SecureStoreFailure* failure) const {
  if (failure != nullptr) *failure = {};
  // Limits the plain value, before any user or file is touched; exactly kMaxValueSize bytes still
  // pass.
  if (value.size() > kMaxValueSize) {
    return Failed(failure, kStageProtect, kErrorFileTooLarge, 1);
  }

  const platform::CallerToken user = EffectiveUser();
  platform::ImpersonationScope as_user(user);
  if (!as_user.ok()) return Failed(failure, kStageImpersonation, as_user.error(), 1);

  const std::filesystem::path path = SecureStoreEntryPath(name);
  if (path.empty()) return Failed(failure, kStagePath, platform::GetLastError(), 1);

  std::vector<uint8_t> blob;
  // Sealing comes before any file work, so only sealed bytes reach the disk and a failure here
  // leaves no folder or file behind.
  if (const uint32_t error = protector_.Protect(user, value, kProtectionDescription, {}, blob);
      error != kErrorSuccess) {
    return Failed(failure, kStageProtect, error, 1);
  }

  if (const uint32_t error = file_ops_.CreateDirectories(path.parent_path());
      error != kErrorSuccess) {
    return Failed(failure, kStageDirectory, error, 1);
  }

  const uint64_t sequence = temporary_counter.fetch_add(1);
  // For entry "token", process 120, thread 7, time 5000 and sequence 0 the name is
  // "token.bin.tmp.120.7.5000.0". It lies in the entry's own folder, so the replace stays within
  // one directory.
  const std::filesystem::path temporary_path =
      path.parent_path() /
      (path.filename().string() + ".tmp." + std::to_string(platform::CurrentProcessId()) + "." +
       std::to_string(platform::CurrentThreadId()) + "." + std::to_string(clock_.NowMs()) + "." +
       std::to_string(sequence));

  // Declared outside the block so that an early return closes the file handle before the guard
  // removes the file, and so that the guard lasts through the replace loop.
  std::optional<platform::TemporaryFileGuard> temporary;
  {
    platform::UniqueHandle file;
    if (const uint32_t error = file_ops_.CreateNew(temporary_path, file); error != kErrorSuccess) {
      return Failed(failure, kStageCreate, error, 1);
    }
    // Guarded only after the create succeeded; a guard set earlier could remove a file this call
    // did not make.
    temporary.emplace(file_ops_, temporary_path);
    size_t written = 0;
    if (const uint32_t error = file_ops_.Write(file, blob, written); error != kErrorSuccess) {
      return Failed(failure, kStageWrite, error, 1);
    }
    if (written != blob.size()) return Failed(failure, kStageWrite, kErrorWriteFault, 1);
    // Flushed before the replace, so the entry's name is not given to content that failed to reach
    // storage.
    if (const uint32_t error = file_ops_.Flush(file); error != kErrorSuccess) {
      return Failed(failure, kStageFlush, error, 1);
    }
  }

  uint32_t attempts = 0;
  uint32_t error = kErrorSuccess;
  while (true) {
    // Attempt 1 runs at once and attempt n waits kRetryWaitsMs[n - 2] first: 10 ms before the
    // second, 160 ms before the sixth, 310 ms in all. The thread sleeps while still impersonating
    // the user.
    if (attempts > 0) sleeper_.SleepMs(kRetryWaitsMs[attempts - 1]);
    ++attempts;
    error = file_ops_.Replace(temporary_path, path);
    if (error == kErrorSuccess) {
      // The file is the entry now, so the guard must let go of it.
      temporary->Keep();
      if (failure != nullptr) failure->attempts = attempts;
      platform::SetLastError(kErrorSuccess);
      return true;
    }
    if (!IsRetryable(error) || attempts >= kReplaceAttempts) break;
  }
  temporary.reset();  // the temporary file goes before the failure is reported
  return Failed(failure, kStageReplace, error, attempts);
}

bool SecureStore::Delete(std::string_view name, SecureStoreFailure* failure) const {
  if (failure != nullptr) *failure = {};

  const platform::CallerToken user = EffectiveUser();
  platform::ImpersonationScope as_user(user);
  if (!as_user.ok()) return Failed(failure, kStageImpersonation, as_user.error(), 1);

  const std::filesystem::path path = SecureStoreEntryPath(name);
  if (path.empty()) return Failed(failure, kStagePath, platform::GetLastError(), 1);

  uint32_t attempts = 0;
  uint32_t error = kErrorSuccess;
  while (true) {
    if (attempts > 0) sleeper_.SleepMs(kRetryWaitsMs[attempts - 1]);
    ++attempts;
    error = file_ops_.Remove(path);
    // An entry that is already missing counts as deleted, so deleting twice succeeds both times.
    if (error == kErrorSuccess || error == kErrorFileNotFound || error == kErrorPathNotFound) {
      if (failure != nullptr) failure->attempts = attempts;
      platform::SetLastError(kErrorSuccess);
      return true;
    }
    // Stopping at kReplaceAttempts also keeps the wait index in range: after the sixth failure the
    // loop ends before it would read a sixth wait.
    if (!IsRetryable(error) || attempts >= kReplaceAttempts) break;
  }
  return Failed(failure, kStageDelete, error, attempts);
}

}  // namespace kivovpn::secure_store
