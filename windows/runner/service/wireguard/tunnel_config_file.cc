/*
 * Stores, removes and locates the tunnel's configuration file, going through
 * EnsureRuntimeDirectory first each time. The folder hold from that call stays alive while entries
 * are created, moved or removed relative to it. A write goes to a temporary file that is checked,
 * filled, flushed and closed before it replaces the real one, and TemporaryEntry cleans up when a
 * step in between fails. Failures end up as a stage and an error code in the detail, which the
 * caller receives or, for a removal, the log.
 */
#include "windows/runner/service/wireguard/tunnel_config_file.h"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "windows/runner/common/integrity/security_descriptor_trust.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/unique_handle.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/file_replace.h"
#include "windows/runner/platform/files/folder_entries.h"
#include "windows/runner/platform/files/security_descriptor.h"
#include "windows/runner/platform/ipc/process.h"
#include "windows/runner/service/wireguard/runtime_folder.h"
#include "windows/runner/service/wireguard/storage_failure.h"

namespace kivovpn::wireguard {
namespace {

constexpr std::string_view kConfigObject = "config";
// One write takes less than 4 GiB, as one Windows write call does.
constexpr uint64_t kMaxWriteSize = std::numeric_limits<uint32_t>::max();
constexpr std::string_view kLogArea = "wireguard";

// Returns what RecordStorageFailure returns, so a failing step can record its stage and leave the
// method in one statement.
bool ConfigFailure(WireGuardFailureDetail& detail, std::string_view step, uint32_t error) {
  return RecordStorageFailure(detail, kConfigObject, step, error);
}

// Windows reports a missing last component and a missing folder on the way as two different
// errors; both mean there is nothing there.
bool IsAbsence(uint32_t error) {
  return error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound;
}

// Removes the temporary file from its held folder on every way out but a completed move.
class TemporaryEntry {
 public:
  // Keeps a reference to the folder, so the hold that owns the folder must outlive this object.
  TemporaryEntry(const platform::HeldFile& folder, std::string name)
      : folder_(folder), name_(std::move(name)) {}
  ~TemporaryEntry() {
    // An empty name marks a completed move: Release has cleared it and there is nothing left to
    // remove.
    if (!name_.empty()) {
      platform::LastErrorPreserver keep;
      platform::RemoveFileIn(folder_, name_);
    }
  }
  TemporaryEntry(const TemporaryEntry&) = delete;
  TemporaryEntry& operator=(const TemporaryEntry&) = delete;
  const std::string& name() const { return name_; }
  void Release() { name_.clear(); }

 private:
  const platform::HeldFile& folder_;
  std::string name_;
};

}  // namespace

TunnelConfigFile::TunnelConfigFile(platform::SystemPaths paths, const platform::Clock& clock,
                                   const native_diagnostics::NativeDiagnostics& diagnostics)
    : paths_(std::move(paths)), clock_(clock), diagnostics_(diagnostics) {}

bool TunnelConfigFile::WriteTunnelConfig(std::span<const uint8_t> text,
                                         WireGuardFailureDetail& detail) const {
  detail.Clear();
  RuntimeFolderHold hold;
  if (!EnsureRuntimeDirectory(paths_, hold, FolderCreation::kCreateMissing, detail)) return false;
  const platform::HeldFile& folder = hold.LastFolder();

  // The process id and the tick count keep it apart from a leftover of another process.
  std::string temporary_name(kTunnelConfigFileName);
  temporary_name.append(".tmp.")
      .append(std::to_string(platform::CurrentProcessId()))
      .append(".")
      .append(std::to_string(clock_.NowMs()));

  // Declared outside the block that owns the file handle, so on an early return the handle closes
  // first and the removal comes after it. It is also declared after the hold, whose folder it
  // still needs in its destructor.
  std::optional<TemporaryEntry> temporary;
  {
    platform::UniqueHandle file;
    if (const uint32_t error = platform::CreateOwnerOnlyFileIn(folder, temporary_name, file)) {
      return ConfigFailure(detail, "create", error);
    }
    // Set only once the creation has succeeded, so a failed creation never removes an entry that
    // this call did not make.
    temporary.emplace(folder, temporary_name);

    // The descriptor is read back from the open handle before any byte of the key is written, so a
    // file with wider access is given up while still empty.
    const std::optional<platform::SecurityDescriptor> security =
        platform::ReadSecurityDescriptor(file.Get());
    if (!security) return ConfigFailure(detail, "security", platform::GetLastError());
    if (!integrity::IsTrustedSecurityDescriptor(&*security, /*for_folder=*/false,
                                                /*ancestor_only=*/false) ||
        !platform::IsRootOnlySecurity(*security)) {
      return ConfigFailure(detail, "acl", platform::kErrorAccessDenied);
    }

    // Checked before the write so that an oversized text leaves through the same cleanup:
    // 4294967295 bytes pass, one more is refused.
    if (text.size() > kMaxWriteSize) {
      return ConfigFailure(detail, "write", platform::kErrorFileTooLarge);
    }
    const platform::FileReplace file_io;
    size_t written = 0;
    if (const uint32_t error = file_io.Write(file, text, written)) {
      return ConfigFailure(detail, "write", error);
    }
    // A write can succeed and still take fewer bytes than asked; a short file must not reach the
    // move.
    if (written != text.size()) return ConfigFailure(detail, "write", platform::kErrorWriteFault);
    // Flushing before the move keeps the final name from pointing at content that has not yet been
    // handed to the disk.
    if (const uint32_t error = file_io.Flush(file)) return ConfigFailure(detail, "flush", error);
    // Closed explicitly, not left to the destructor, so that an error on closing still stops the
    // replacement.
    if (const uint32_t error = platform::CloseFile(file)) {
      return ConfigFailure(detail, "close", error);
    }
  }

  if (const uint32_t error =
          platform::ReplaceIn(folder, temporary->name(), kTunnelConfigFileName)) {
    return ConfigFailure(detail, "replace", error);
  }
  // The temporary name no longer exists after the move, so the destructor has to be disarmed.
  temporary->Release();
  return true;
}

void TunnelConfigFile::DeleteTunnelConfig() const {
  RuntimeFolderHold hold;
  WireGuardFailureDetail detail;
  // Opens existing folders only: a removal should not create the folder chain just to find it
  // empty.
  if (EnsureRuntimeDirectory(paths_, hold, FolderCreation::kExistingOnly, detail)) {
    const uint32_t error = platform::RemoveFileIn(hold.LastFolder(), kTunnelConfigFileName);
    if (error == platform::kErrorSuccess || IsAbsence(error)) return;
    // Called for the stage it records in the detail; the result is not needed, as control goes on
    // to the log line below.
    ConfigFailure(detail, "delete", error);
  } else if (detail.stage.ends_with("_open") && IsAbsence(detail.win32_error)) {
    return;  // a runtime folder that was never made holds no file to remove
  }
  // Reached both when the folder was refused and when the removal failed; the detail tells them
  // apart by its stage.
  diagnostics_.AppendNativeLogLine(kLogArea, detail.stage, std::to_string(detail.win32_error));
}

std::optional<std::filesystem::path> TunnelConfigFile::GetTunnelConfigPath(
    WireGuardFailureDetail& detail) const {
  RuntimeFolderHold hold;
  if (!EnsureRuntimeDirectory(paths_, hold, FolderCreation::kExistingOnly, detail)) {
    return std::nullopt;
  }
  // The path is built from the checked folder and the fixed name; whether the file itself exists
  // is not tested here.
  return hold.path() / kTunnelConfigFileName;
}

}  // namespace kivovpn::wireguard
