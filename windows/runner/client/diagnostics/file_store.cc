/*
 * Keeps the pending diagnostics state as one encrypted file in a per-user folder. Read opens the
 * folder and the file as that user, then decrypts and decodes. Write seals the state first and
 * then swaps a flushed temporary file in for the old one, so a failure before the swap leaves the
 * previous file in place. Both also sweep leftover temporary files, which relies on the caller's
 * mutex: without it, a sweep could take the file another writer is still filling. PurgeExpired is
 * built from Read, Write and Delete.
 */
#include "windows/runner/client/diagnostics/file_store.h"

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "windows/runner/client/diagnostics/store_codes.h"
#include "windows/runner/client/diagnostics/store_folder.h"
#include "windows/runner/client/diagnostics/store_rules.h"
#include "windows/runner/client/diagnostics/store_state_codec.h"
#include "windows/runner/common/integrity/hex_id.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/folder_entries.h"

namespace kivovpn::client::diagnostics {
namespace {

using platform::HeldFile;
using platform::HeldKind;

// Authenticated with every blob, never the key; a new value makes older files undecryptable.
constexpr std::string_view kStoreEntropy = "KivoVPN.DiagnosticsStore.v01";
// The size leaves out the terminating null. These 28 bytes go into both Protect and Unprotect, so
// a changed length breaks existing files just as a changed letter does.
static_assert(kStoreEntropy.size() == 28);
constexpr std::u16string_view kStoreDescription = u"KivoVPN diagnostics";

constexpr std::string_view kTemporaryPrefix = "pending-";
constexpr std::string_view kTemporarySuffix = ".tmp";
// 8 characters of prefix, 32 hex digits and 4 of suffix: 8 + 32 + 4 = 44.
constexpr size_t kTemporaryNameLength = 44;
// Bounds the work a sweep adds to each Read and Write; leftovers past the first 64 listed entries
// stay where they are.
constexpr size_t kTemporaryEntriesExamined = 64;
// Above this many entries the folder is not listed at all.
constexpr size_t kMaxListedEntries = 4096;

std::span<const uint8_t> Entropy() {
  return {reinterpret_cast<const uint8_t*>(kStoreEntropy.data()), kStoreEntropy.size()};
}

std::string Code(std::string_view code) { return std::string(code); }

// The length test comes first, so that with prefix and suffix matched exactly 32 characters remain
// for the digit loop. "pending.bin" has 11 characters and fails at once, which keeps the store
// file itself out of the sweep. Upper-case hex digits are refused.
bool IsTemporaryName(std::string_view name) {
  if (name.size() != kTemporaryNameLength || !name.starts_with(kTemporaryPrefix) ||
      !name.ends_with(kTemporarySuffix)) {
    return false;
  }
  for (const char c : name.substr(kTemporaryPrefix.size(), 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Leftovers of writes that never finished: every qualifying file among the first entries that is
// the user's alone goes. Nothing is reported.
void CleanupTempFiles(const StoreFolder& folder, uint32_t uid) {
  std::vector<platform::FolderEntry> entries;
  if (platform::ListFolderEntries(folder.held(), kMaxListedEntries, entries) !=
      platform::kErrorSuccess) {
    return;
  }
  if (entries.size() > kTemporaryEntriesExamined) entries.resize(kTemporaryEntriesExamined);
  for (const platform::FolderEntry& entry : entries) {
    if (entry.kind != platform::FolderEntryKind::kRegularFile || !IsTemporaryName(entry.name)) {
      continue;
    }
    // The listing gives only a name and a kind, so the entry is opened and checked against the
    // user before anything is removed.
    const HeldFile file = HeldFile::OpenIn(folder.held(), entry.name, HeldKind::kRegularFile);
    if (CheckStoreObject(file, folder.path() / entry.name, uid, HeldKind::kRegularFile)) {
      platform::RemoveFileIn(folder.held(), entry.name);
    }
  }
}

// The temporary file of a write, removed on every way out but the replacement.
class TemporaryFile {
 public:
  TemporaryFile(const StoreFolder& folder, std::string name)
      : folder_(folder), name_(std::move(name)) {}
  ~TemporaryFile() {
    if (!name_.empty()) {
      platform::LastErrorPreserver keep;
      platform::RemoveFileIn(folder_.held(), name_);
    }
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  const std::string& name() const { return name_; }
  void Release() { name_.clear(); }

 private:
  // Held by reference, so the folder must outlive this object; Write declares it in an outer
  // scope.
  const StoreFolder& folder_;
  std::string name_;
};

// Opens the folder for a read or a delete; a missing folder is an empty store.
std::optional<std::string> OpenExistingFolder(StoreFolder& folder,
                                              const std::filesystem::path& path, uint32_t uid) {
  // An empty optional tells the caller to go on. Any code, the empty success code included, is the
  // caller's final answer, so callers test the optional and not the string.
  const uint32_t error = folder.Open(path, uid, FolderCreation::kOpenExisting);
  if (error == platform::kErrorSuccess) return std::nullopt;
  if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
    return Code(kStoreSuccess);
  }
  return Code(StoreErrorForWin32(error));
}

// "pending.bin" of the folder, checked. `outcome` stays empty when the file is there to be used;
// it is the empty code when there is no file, and the failure otherwise.
HeldFile OpenPendingFile(const StoreFolder& folder, uint32_t uid,
                         std::optional<std::string>& outcome) {
  outcome.reset();
  HeldFile file = HeldFile::OpenIn(folder.held(), kPendingFileName, HeldKind::kRegularFile);
  if (!file.IsOpen()) {
    // Read straight after the failed open, before another call can overwrite the thread's last
    // error.
    const uint32_t error = platform::GetLastError();
    outcome = error == platform::kErrorFileNotFound ? Code(kStoreSuccess)
                                                    : Code(StoreErrorForWin32(error));
  } else if (!CheckStoreObject(file, folder.path() / kPendingFileName, uid,
                               HeldKind::kRegularFile)) {
    outcome = Code(kStorageAccessDenied);
  }
  return file;
}

}  // namespace

std::filesystem::path StoreFolderPath(const platform::SystemPaths& paths, uint32_t uid) {
  return paths.LocalAppData(uid) / "KivoVPN" / "DiagnosticsPending";
}

// A missing file or folder has no code of its own here and would come out as an I/O error, so the
// open helpers test for it before they map.
std::string_view StoreErrorForWin32(uint32_t error) {
  return error == platform::kErrorAccessDenied || error == platform::kErrorSharingViolation
             ? kStorageAccessDenied
             : kStorageIoError;
}

// The order matters: user_ is set before its uid is used, and paths is read for folder_ before it
// is moved into protector_.
FileStore::FileStore(platform::SystemPaths paths, platform::CallerToken user)
    : user_(std::move(user)),
      folder_(StoreFolderPath(paths, user_.uid())),
      protector_(std::move(paths)) {}

std::string FileStore::Read(PendingStoreState& state) const {
  // Clearing first means that a missing file or an early failure leaves the caller with a fresh
  // state, not an earlier one.
  state.Reset();
  platform::ImpersonationScope as_user(user_);
  // Going on without impersonation would touch the files under the process's own identity, so this
  // ends the call.
  if (!as_user.ok()) return Code(kStorageAccessDenied);
  StoreFolder folder;
  if (auto done = OpenExistingFolder(folder, folder_, user_.uid())) return *done;
  CleanupTempFiles(folder, user_.uid());

  std::optional<std::string> outcome;
  const HeldFile file = OpenPendingFile(folder, user_.uid(), outcome);
  if (outcome) return *outcome;
  platform::HeldFileStatus status;
  if (!file.Status(status)) return Code(kStorageIoError);
  // Checked before the allocation, so the file's size cannot ask for more than kMaxStoreBlobBytes.
  // An empty file counts as corrupt, which lets PurgeExpired delete it.
  if (status.size == 0 || status.size > kMaxStoreBlobBytes) return Code(kStorageCorrupt);
  std::vector<uint8_t> blob(static_cast<size_t>(status.size));
  if (!file.ReadAt(0, blob)) return Code(kStorageIoError);

  platform::SecretBytes plaintext;
  if (protector_.Unprotect(user_, blob, Entropy(), plaintext) != platform::kErrorSuccess) {
    return Code(kStorageDecryptionFailed);
  }
  // A plaintext above the limit decodes as nothing.
  if (plaintext.size() > kMaxStorePlaintextBytes) plaintext.clear();
  return DecodeStoreState(plaintext, state) ? Code(kStoreSuccess) : Code(kStorageCorrupt);
}

std::string FileStore::Write(const PendingStoreState& state,
                             const std::function<bool()>& still_current) const {
  if (!still_current()) return Code(kOperationCancelled);
  std::vector<uint8_t> blob;
  {
    // The inner scope destroys the plaintext before any file work starts; only the sealed blob
    // goes further.
    platform::SecretBytes plaintext;
    if (!EncodeStoreState(state, plaintext)) return Code(kDiagnosticQueueFull);
    if (protector_.Protect(user_, plaintext, kStoreDescription, Entropy(), blob) !=
        platform::kErrorSuccess) {
      return Code(kStorageEncryptionFailed);
    }
  }
  // Read calls an empty or larger blob corrupt and PurgeExpired then deletes it, so such a blob
  // must not replace a good file.
  if (blob.empty() || blob.size() > kMaxStoreBlobBytes) return Code(kDiagnosticQueueFull);

  platform::ImpersonationScope as_user(user_);
  if (!as_user.ok()) return Code(kStorageAccessDenied);
  StoreFolder folder;
  if (const uint32_t error = folder.Open(folder_, user_.uid(), FolderCreation::kCreateMissing);
      error != platform::kErrorSuccess) {
    return Code(StoreErrorForWin32(error));
  }
  // Must run before the new temporary file is created, since that file's name would match the
  // sweep too.
  CleanupTempFiles(folder, user_.uid());

  const std::string id = integrity::NewRandomHexId();
  if (id.empty()) return Code(kStorageIoError);
  const std::string temporary_name =
      std::string(kTemporaryPrefix) + id + std::string(kTemporarySuffix);
  {
    platform::UniqueHandle file;
    if (const uint32_t error = platform::CreateOwnerOnlyFileIn(folder.held(), temporary_name, file);
        error != platform::kErrorSuccess) {
      return Code(StoreErrorForWin32(error));
    }
    // Built only after the creation succeeded, so a failed creation removes nothing. From here
    // each early return deletes the file.
    TemporaryFile temporary(folder, temporary_name);
    const platform::FileReplace file_ops;
    size_t written = 0;
    const HeldFile made = HeldFile::OpenIn(folder.held(), temporary_name, HeldKind::kRegularFile);
    // The steps run left to right and stop at the first failure. A short write counts as one, and
    // the flush and close come before the replacement so that the new name does not point at
    // unfinished data.
    if (!CheckStoreObject(made, folder_ / temporary_name, user_.uid(), HeldKind::kRegularFile) ||
        file_ops.Write(file, blob, written) != platform::kErrorSuccess || written != blob.size() ||
        file_ops.Flush(file) != platform::kErrorSuccess ||
        platform::CloseFile(file) != platform::kErrorSuccess) {
      return Code(kStorageIoError);
    }
    if (!still_current()) return Code(kOperationCancelled);

    // The file about to be replaced must be the user's own too.
    std::optional<std::string> outcome;
    // Only the outcome is used. A missing file gives the empty code, which is fine for a first
    // write; a non-empty code stops the replacement.
    OpenPendingFile(folder, user_.uid(), outcome);
    if (outcome && !outcome->empty()) return *outcome;
    if (const uint32_t error = platform::ReplaceIn(folder.held(), temporary_name, kPendingFileName);
        error != platform::kErrorSuccess) {
      return Code(StoreErrorForWin32(error));
    }
    // The temporary name no longer exists after the replacement, so the destructor must not try to
    // remove it.
    temporary.Release();
  }
  return Code(kStoreSuccess);
}

std::string FileStore::Delete() const {
  platform::ImpersonationScope as_user(user_);
  if (!as_user.ok()) return Code(kStorageAccessDenied);
  StoreFolder folder;
  if (auto done = OpenExistingFolder(folder, folder_, user_.uid())) return *done;
  std::optional<std::string> outcome;
  OpenPendingFile(folder, user_.uid(), outcome);
  // A missing file returns success here, so deleting twice is no error.
  if (outcome) return *outcome;
  const uint32_t error = platform::RemoveFileIn(folder.held(), kPendingFileName);
  return error == platform::kErrorSuccess ? Code(kStoreSuccess) : Code(StoreErrorForWin32(error));
}

std::string FileStore::PurgeExpired(int64_t now) const {
  PendingStoreState state;
  const std::string read = Read(state);
  // Only these two errors delete the file; an I/O or access error may pass, so the file is kept.
  // The result of Delete is dropped because the read error is the answer.
  if (read == kStorageCorrupt || read == kStorageDecryptionFailed) Delete();
  if (!read.empty()) return read;
  if (PurgeStoreState(state, now) && !state.account_id.empty()) {
    // The constant true means that neither check in Write can cancel a purge.
    return Write(state, [] { return true; });
  }
  return Code(kStoreSuccess);
}

}  // namespace kivovpn::client::diagnostics
