/*
 * Keeps the single lease file under the runtime root. A journal must be opened first, which holds
 * the folder chain, and then locked; reads and writes belong under that lock. A write goes through
 * a temporary file that replaces the lease in one move. Failures leave through the same helper
 * with a Win32 code, and the creation function at the end shows the full order: open, lock, read,
 * write.
 */
#include "windows/runner/common/handoff/lease_journal.h"

#include <string>
#include <utility>

#include "windows/runner/common/handoff/lease_result.h"
#include "windows/runner/common/integrity/directory_chain.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/files/file_lock.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/temporary_file_guard.h"

namespace kivovpn_handoff {
namespace {

namespace platform = kivovpn::platform;

// A refused hold: a failed open keeps its own error, a refused check is `refusal`.
uint32_t HoldError(platform::HoldFailure failure, uint32_t refusal) {
  // Only a failed open has a system error worth passing on. If that error reads as success, the
  // refusal code stands in, so a failure never carries a success code.
  if (failure != platform::HoldFailure::kOpen) return refusal;
  const uint32_t error = platform::GetLastError();
  return error != platform::kErrorSuccess ? error : refusal;
}

}  // namespace

LeaseJournal::LeaseJournal(platform::SystemPaths paths, const platform::Clock& clock,
                           platform::Sleeper& sleeper)
    : paths_(std::move(paths)), clock_(clock), sleeper_(sleeper) {}

bool LeaseJournal::Open(bool create, uint32_t* code) {
  Close();
  const std::filesystem::path program_files = paths_.ProgramFiles();
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  if (!kivovpn::integrity::HoldDirectoryChain(program_files, held_, /*check_owners=*/true,
                                              /*lock_folders=*/false, &failure)) {
    Close();
    return LeaseFail(code, HoldError(failure, platform::kErrorAccessDenied));
  }
  root_ = program_files / kRuntimeRootName;
  if (create) {
    const uint32_t made = platform::CreateFolder(root_, kRuntimeRootMode);
    // A root that exists already is fine here, since the hold below checks it the same way as a
    // new one.
    if (made != platform::kErrorSuccess && made != platform::kErrorAlreadyExists) {
      Close();
      return LeaseFail(code, made);
    }
  }
  failure = platform::HoldFailure::kNone;
  platform::HeldFile root = platform::HeldFile::Hold(
      root_, {.kind = platform::HeldKind::kDirectory, .check_trust = true}, &failure);
  if (!root.IsOpen()) {
    // IsOpen only asks whether any folder is held, so the parents must be let go here; otherwise a
    // store without its root would count as open.
    Close();
    return LeaseFail(code, HoldError(failure, platform::kErrorAccessDenied));
  }
  held_.push_back(std::move(root));
  return LeaseSucceed(code);
}

bool LeaseJournal::Lock(LeaseLock& lock, uint32_t* code) const {
  // Lets go of whatever the caller's object held before, so every failure below leaves it closed.
  lock.Close();
  if (!IsOpen()) return LeaseFail(code, platform::kErrorInvalidHandle);
  const std::filesystem::path path = root_ / kLeaseLockFileName;
  const platform::FileReplace files;
  {
    // The lock file is made once and kept; an existing one is judged by the checks below.
    platform::UniqueHandle created;
    // The creating handle ends with this block; the file is then opened again by the hold below,
    // so a new lock file passes the same checks as an old one.
    const uint32_t made = files.CreateNew(path, created);
    if (made != platform::kErrorSuccess && made != platform::kErrorFileExists) {
      return LeaseFail(code, made);
    }
  }
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  platform::HeldFile file = platform::HeldFile::Hold(
      path, {.kind = platform::HeldKind::kRegularFile, .single_link = true, .check_trust = true},
      &failure);
  if (!file.IsOpen()) return LeaseFail(code, HoldError(failure, platform::kErrorAccessDenied));
  const uint64_t first_attempt = clock_.NowMs();
  for (;;) {
    const uint32_t locked = platform::TryLockFileExclusive(file.Handle());
    if (locked == platform::kErrorSuccess) break;
    // Only a sharing violation is worth waiting for; any other error ends the loop at once. The
    // time is tested after an attempt, so there is at least one try: at 1990 ms elapsed it sleeps
    // again, at 2000 ms it returns the sharing violation.
    if (locked != platform::kErrorSharingViolation ||
        clock_.NowMs() - first_attempt >= kLeaseLockWaitMs) {
      return LeaseFail(code, locked);
    }
    sleeper_.SleepMs(kLeaseLockRetryMs);
  }
  // Handed over only once locked, so the caller never receives an open file without its lock.
  lock = std::move(file);
  return LeaseSucceed(code);
}

bool LeaseJournal::Read(PortableServiceLease& lease, uint32_t* code) const {
  // Cleared first because a missing file returns success: callers must look at this flag as well
  // as the result.
  lease.present = false;
  if (!IsOpen()) return LeaseFail(code, platform::kErrorInvalidHandle);
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  const platform::HeldFile file = platform::HeldFile::Hold(
      root_ / kLeaseFileName,
      {.kind = platform::HeldKind::kRegularFile, .single_link = true, .check_trust = true},
      &failure);
  if (!file.IsOpen()) {
    const uint32_t error = HoldError(failure, platform::kErrorInvalidData);
    // Only a missing file means "no lease". A file that exists but is refused by the checks comes
    // back as invalid data and is an error.
    if (error == platform::kErrorFileNotFound) return LeaseSucceed(code);
    return LeaseFail(code, error);
  }
  platform::HeldFileStatus status;
  // The exact size is required before reading, so a longer file is refused instead of having its
  // first bytes taken for a record.
  if (!file.Status(status) || status.size != kLeaseRecordSize) {
    return LeaseFail(code, platform::kErrorInvalidData);
  }
  std::vector<uint8_t> bytes(kLeaseRecordSize);
  if (!file.ReadAt(0, bytes) || !DecodeLeaseRecord(bytes, lease)) {
    return LeaseFail(code, platform::kErrorInvalidData);
  }
  return LeaseSucceed(code);
}

bool LeaseJournal::Write(const std::filesystem::path& root, const PortableServiceLease& lease,
                         uint32_t* code) {
  const std::vector<uint8_t> image = EncodeLeaseRecord(lease);
  // An empty image means the lease could not be encoded; stopping here leaves the folder
  // untouched.
  if (image.empty()) return LeaseFail(code, platform::kErrorInvalidData);
  const std::string id = kivovpn::integrity::NewRandomHexId();
  if (!kivovpn::integrity::IsLowerHex32(id)) return LeaseFail(code, platform::kErrorGenFailure);
  // The temporary sits beside the lease, so the replacing move stays within one folder.
  const std::filesystem::path temporary = root / (std::string(kLeaseTemporaryPrefix) + id);

  const platform::FileReplace files;
  platform::UniqueHandle file;
  const uint32_t created = files.CreateNew(temporary, file);
  if (created != platform::kErrorSuccess) return LeaseFail(code, created);
  // Set up only after the creation succeeded, so a name clash never puts another writer's file
  // under this guard. It covers each early return below.
  platform::TemporaryFileGuard guard(files, temporary);

  size_t written = 0;
  uint32_t error = files.Write(file, image, written);
  if (error == platform::kErrorSuccess && written != image.size()) {
    error = platform::kErrorWriteFault;  // a short write is a fault of its own
  }
  // The data is flushed before the move, so the lease name is not given to contents still waiting
  // to be written.
  if (error == platform::kErrorSuccess) error = files.Flush(file);
  // Closed on success and failure alike, before the file is moved or abandoned.
  file.Reset();
  if (error != platform::kErrorSuccess) return LeaseFail(code, error);
  error = files.Replace(temporary, root / kLeaseFileName);
  if (error != platform::kErrorSuccess) return LeaseFail(code, error);
  guard.Keep();
  return LeaseSucceed(code);
}

bool CreatePortableServiceLease(const platform::SystemPaths& paths, const platform::Clock& clock,
                                platform::Sleeper& sleeper, const PortableServiceLease& lease,
                                uint32_t* code) {
  LeaseJournal journal(paths, clock, sleeper);
  if (!journal.Open(/*create=*/true, code)) return false;
  // Declared after the journal, so it is destroyed first: the lock is released while the folders
  // are still held.
  LeaseLock lock;
  if (!journal.Lock(lock, code)) return false;
  PortableServiceLease existing;
  // A stored file that cannot be read as a lease stops the creation here; it is not overwritten.
  if (!journal.Read(existing, code)) return false;
  // The lock is held from this check through the write, so two launchers cannot both find the
  // store empty.
  if (existing.present) return LeaseFail(code, platform::kErrorAlreadyExists);
  return LeaseJournal::Write(journal.root(), lease, code);
}

}  // namespace kivovpn_handoff
