/*
 * Finds the user's native log, reads at most its last 65536 bytes through held handles and returns
 * them as a section. CollectNativeLog supplies the path; ReadNativeLogFile opens the folder, then
 * the file inside it, and passes the bytes to NativeLogSection. A failure on the way becomes a
 * status section with its Windows code.
 */
#include "windows/runner/client/diagnostics/native_log_reader.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "windows/runner/common/native_diagnostics/native_diagnostics.h"
#include "windows/runner/platform/core/last_error.h"
#include "windows/runner/platform/core/secret_bytes.h"
#include "windows/runner/platform/core/win32_error.h"
#include "windows/runner/platform/files/held_file.h"

namespace kivovpn::client::diagnostics {
namespace {

using codec::TypedValueMap;

// The section of an object that could not be held, from why it was refused.
TypedValueMap RefusedSection(platform::HoldFailure failure, uint32_t error) {
  // The refusal reason goes before the error: a link or a wrong kind is reported with a fixed
  // access denied, whatever the last error holds.
  if (failure == platform::HoldFailure::kLink || failure == platform::HoldFailure::kType) {
    return NativeLogStatusSection("rejected", platform::kErrorAccessDenied);
  }
  if (error == platform::kErrorFileNotFound || error == platform::kErrorPathNotFound) {
    return NativeLogStatusSection("absent", error);
  }
  return NativeLogStatusSection("read_failed", error);
}

}  // namespace

TypedValueMap ReadNativeLogFile(const std::filesystem::path& path) {
  platform::HoldFailure failure = platform::HoldFailure::kNone;
  // Neither the folder nor the file is followed through a link: a link planted in the user's
  // folder must not make the client read (and report) a file of someone's choosing.
  const platform::HeldFile folder =
      platform::HeldFile::Open(path.parent_path(), platform::HeldKind::kDirectory, &failure);
  if (!folder.IsOpen()) return RefusedSection(failure, platform::GetLastError());
  // The name is opened within the held folder, not by the full path again, so the file comes from
  // the folder just checked.
  const platform::HeldFile file = platform::HeldFile::OpenIn(
      folder, path.filename().native(), platform::HeldKind::kRegularFile, &failure);
  if (!file.IsOpen()) return RefusedSection(failure, platform::GetLastError());

  platform::HeldFileStatus status;
  if (!file.Status(status) || !status.is_regular) {
    return NativeLogStatusSection("rejected", platform::kErrorAccessDenied);
  }
  // A log of 100000 bytes is read from offset 34464 and marked truncated; one of 500 bytes is read
  // from 0 and is whole.
  const uint64_t count = std::min<uint64_t>(status.size, kNativeLogReadBytes);
  std::vector<uint8_t> buffer(static_cast<size_t>(count));
  const std::optional<size_t> read = file.ReadSome(status.size - count, buffer);
  if (!read) return NativeLogStatusSection("read_failed", platform::GetLastError());
  // The read may return fewer bytes than asked for; the unused end of the buffer would otherwise
  // be parsed as zero bytes.
  buffer.resize(*read);
  TypedValueMap section = NativeLogSection(
      buffer, count < status.size ? NativeLogTail::kTruncated : NativeLogTail::kWhole);
  // NativeLogSection works on a view of the buffer, so the wipe must come after it.
  platform::WipeAndClear(buffer);
  return section;
}

TypedValueMap CollectNativeLog(const platform::SystemPaths& paths) {
  const native_diagnostics::NativeDiagnostics files(
      paths, native_diagnostics::SystemUtcClock(),
      native_diagnostics::CallerPolicy::kOwnUserWhenNoCaller);
  const std::filesystem::path log =
      files.NativeDiagnosticFilePath(native_diagnostics::kNativeDiagnosticLog);
  if (log.empty()) return NativeLogStatusSection("read_failed", platform::kErrorPathNotFound);
  return ReadNativeLogFile(log);
}

}  // namespace kivovpn::client::diagnostics
